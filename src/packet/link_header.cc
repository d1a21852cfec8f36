// Link-layer header lengths and the choice of the capture's link type. The
// 802.11 header is read through ByteReader, since each frame says how long it
// is; nothing is allocated or copied.
#include "packet/link_header.h"

#include "packet/byte_reader.h"
#include "run/run_settings.h"

namespace {

// IEEE 802.11 frame control (the first two bytes of every frame). Byte 0:
// protocol version in bits 0-1, type in bits 2-3, subtype in bits 4-7; in
// data frames the subtype's high bit marks a QoS data subtype, and the bit
// below it the subtypes without a frame body (Null, CF-Ack, CF-Poll and
// CF-Ack+CF-Poll without data, and their QoS forms). Byte 1: flags.
constexpr uint8_t kTypeMask = 0x0c;
constexpr uint8_t kTypeData = 0x08;
constexpr uint8_t kQosSubtype = 0x80;
constexpr uint8_t kNoDataSubtype = 0x40;
constexpr uint8_t kToDs = 0x01;
constexpr uint8_t kFromDs = 0x02;
constexpr uint8_t kProtected = 0x40;
constexpr uint8_t kOrder = 0x80;

// First byte of the QoS control field: the A-MSDU flag, set when the body is
// a series of subframes with headers of their own.
constexpr uint8_t kAmsduPresent = 0x80;

// A data frame's MAC header: frame control (2), duration (2), three addresses
// (18) and sequence control (2); a fourth address (6) when the frame goes
// from one distribution system to another (ToDS and FromDS both set); QoS
// control (2) in QoS data frames; HT control (4) in QoS data frames with the
// Order flag.
constexpr size_t kDataHeaderLen = 24;
constexpr size_t kFourthAddressLen = 6;
constexpr size_t kQosControlLen = 2;
constexpr size_t kHtControlLen = 4;

// RFC 1042 LLC/SNAP header in front of the IP packet: DSAP, SSAP, control,
// OUI (3) and the EtherType, which the packet filter's "ip" test reads too.
constexpr size_t kSnapLen = 8;
constexpr size_t kEtherTypeAt = 6;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;

// Radiotap header: version (1 byte), padding (1), length of the whole
// radiotap header (2, little-endian), then present flags (4) and the fields
// they announce. The version is not checked: only 0 exists, and libpcap's
// filter code and tshark take the length from any.
constexpr size_t kRadiotapLengthAt = 2;
constexpr uint16_t kRadiotapMinLen = 8;

}  // namespace

int32_t fixed_link_header(const uint8_t* /*frame*/, uint32_t /*caplen*/) {
  return run.link_header_len;
}

int32_t ieee802_11_link_header(const uint8_t* frame, uint32_t caplen) {
  ByteReader r{frame, caplen};
  uint8_t control = 0;
  uint8_t flags = 0;
  if (!(r.read_u8(&control) && r.read_u8(&flags))) return kLinkTruncated;
  // Management and control frames carry no IP packet; neither do the
  // extension frames of type 3.
  if ((control & kTypeMask) != kTypeData) return kLinkNotIpv4;
  // A subtype without data has no body, whatever bytes follow its header; a
  // protected frame's body is encrypted, however plain it looks.
  if ((control & kNoDataSubtype) != 0 || (flags & kProtected) != 0) return kLinkNotIpv4;

  size_t length = kDataHeaderLen;
  if ((flags & (kToDs | kFromDs)) == (kToDs | kFromDs)) length += kFourthAddressLen;
  if ((control & kQosSubtype) != 0) {
    // An A-MSDU is passed over: its subframes would be several packets in
    // one frame.
    ByteReader qos = ByteReader{frame, caplen}.from(length);
    uint8_t qos_control = 0;
    if (!qos.read_u8(&qos_control)) return kLinkTruncated;
    if ((qos_control & kAmsduPresent) != 0) return kLinkNotIpv4;
    length += kQosControlLen;
    if ((flags & kOrder) != 0) length += kHtControlLen;
  }

  // The EtherType tells IPv4 from ARP, IPv6, EAPOL and encrypted bodies,
  // which would otherwise be decoded as IPv4 when no filter is installed.
  ByteReader snap = ByteReader{frame, caplen}.from(length + kEtherTypeAt);
  uint16_t ether_type = 0;
  if (!snap.read_be16(&ether_type)) return kLinkTruncated;
  if (ether_type != kEtherTypeIpv4) return kLinkNotIpv4;
  return static_cast<int32_t>(length + kSnapLen);
}

int32_t radiotap_link_header(const uint8_t* frame, uint32_t caplen) {
  ByteReader r = ByteReader{frame, caplen}.from(kRadiotapLengthAt);
  uint16_t length = 0;
  if (!r.read_le16(&length)) return kLinkTruncated;
  if (length < kRadiotapMinLen) return kLinkNotIpv4;
  ByteReader mac = ByteReader{frame, caplen}.from(length);
  int32_t offset = ieee802_11_link_header(mac.p, static_cast<uint32_t>(mac.n));
  return offset < 0 ? offset : length + offset;
}

bool use_link_type(int link_type) {
  for (const LinkType& entry : kLinkTypes) {
    if (entry.type == link_type) {
      run.link_header_len = entry.header_len;
      run.link_header_reader = entry.header_reader;
      return true;
    }
  }
  return false;
}
