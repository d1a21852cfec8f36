// Link-layer headers and the choice of the capture's link type. Every field
// is read through ByteReader; nothing is allocated or copied.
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

// LLC/SNAP header in front of the IP packet: DSAP and SSAP 0xAA, control
// 0x03 (unnumbered information), a 3-byte organisation code, the EtherType.
constexpr size_t kSnapLen = 8;
constexpr uint8_t kSnapSap = 0xaa;
constexpr uint8_t kSnapControl = 0x03;
constexpr uint32_t kOuiRfc1042 = 0x000000;
constexpr uint32_t kOui8021H = 0x0000f8;

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86dd;
constexpr uint16_t kEtherType8021Q = 0x8100;
constexpr uint16_t kEtherType8021AD = 0x88a8;
constexpr uint16_t kEtherTypeQinQ = 0x9100;
constexpr size_t kVlanTagLen = 4;  // tag control (2), then the next EtherType (2)

// Bits 0-1 of the frame control's first byte: the protocol version, 0 for
// every frame of today's standard.
constexpr uint8_t kVersionMask = 0x03;
// Second byte of the QoS control field: bit 0 says that a mesh control field
// follows the MAC header in a mesh data frame.
constexpr uint8_t kMeshControlPresent = 0x01;
// Mesh control: flags (1), TTL (1), sequence number (4), then 6 bytes for each
// address that the flags' address-extension mode (bits 0-1) adds. A flags
// byte with other bits set is no mesh control field: the bit in the QoS
// control means something else outside a mesh.
constexpr size_t kMeshControlLen = 6;
constexpr uint8_t kMeshAddressExtension = 0x03;
constexpr size_t kMeshAddressLen = 6;

// PPP in HDLC-like framing: address 0xFF and control 0x03 in front of the
// protocol, which a one-byte field holds when its value is odd.
constexpr uint8_t kPppAddress = 0xff;
constexpr uint8_t kPppControl = 0x03;
constexpr uint16_t kPppIpv4 = 0x0021;
constexpr uint16_t kPppIpv6 = 0x0057;

// BSD loopback address families.
constexpr uint32_t kAfInet = 2;
constexpr uint32_t kAfInet6[] = {24, 28, 30};  // NetBSD and OpenBSD, FreeBSD, Darwin

// The MAC headers of Token Ring (access control, frame control, two
// addresses) and FDDI (frame control, two addresses) before LLC/SNAP.
constexpr size_t kTokenRingMacLen = 14;
constexpr size_t kFddiMacLen = 13;

// Linux cooked captures: where the protocol field stands and how long the
// header is.
constexpr size_t kSllProtocolAt = 14, kSllLen = 16;
constexpr size_t kSll2ProtocolAt = 0, kSll2Len = 20;
constexpr size_t kEthernetTypeAt = 12, kEthernetLen = 14;

LinkHeader ip_by_ether_type(uint16_t ether_type, size_t offset) {
  if (ether_type == kEtherTypeIpv4) return {static_cast<int32_t>(offset), 4};
  if (ether_type == kEtherTypeIpv6) return {static_cast<int32_t>(offset), 6};
  return {kLinkNotIp, 0};
}

bool is_vlan_tag(uint16_t ether_type) {
  return ether_type == kEtherType8021Q || ether_type == kEtherType8021AD ||
         ether_type == kEtherTypeQinQ;
}

// A header whose EtherType stands type_at bytes in and which is header_len
// bytes long; under --vlan, tags after it are read past.
LinkHeader typed_link_header(const uint8_t* frame, uint32_t caplen, size_t type_at,
                             size_t header_len) {
  ByteReader r = ByteReader{frame, caplen}.from(type_at);
  uint16_t ether_type = 0;
  if (!r.read_be16(&ether_type) || caplen < header_len) return {kLinkTruncated, 0};
  size_t offset = header_len;
  if (run.vlan != 0) {
    for (int tags = 0; tags < kMaxVlanTags && is_vlan_tag(ether_type); ++tags) {
      ByteReader tag = ByteReader{frame, caplen}.from(offset + 2);
      if (!tag.read_be16(&ether_type)) return {kLinkTruncated, 0};
      offset += kVlanTagLen;
    }
  }
  return ip_by_ether_type(ether_type, offset);
}

// An LLC/SNAP header at the reader's place, checked whole; the IP header
// begins offset bytes in after it.
LinkHeader snap_link_header(ByteReader r, size_t offset) {
  uint8_t dsap = 0, ssap = 0, control = 0, oui[3] = {};
  uint16_t ether_type = 0;
  if (!(r.read_u8(&dsap) && r.read_u8(&ssap) && r.read_u8(&control) && r.read_u8(&oui[0]) &&
        r.read_u8(&oui[1]) && r.read_u8(&oui[2]) && r.read_be16(&ether_type))) {
    return {kLinkTruncated, 0};
  }
  uint32_t organisation = uint32_t{oui[0]} << 16 | uint32_t{oui[1]} << 8 | oui[2];
  if (dsap != kSnapSap || ssap != kSnapSap || control != kSnapControl ||
      (organisation != kOuiRfc1042 && organisation != kOui8021H)) {
    return {kLinkNotIp, 0};
  }
  return ip_by_ether_type(ether_type, offset);
}

// Radiotap header: version (1 byte), padding (1), length of the whole
// radiotap header (2, little-endian), then present flags (4) and the fields
// they announce. The version is not checked: only 0 exists, and libpcap's
// filter code and tshark take the length from any.
constexpr size_t kRadiotapLengthAt = 2;
constexpr uint16_t kRadiotapMinLen = 8;

}  // namespace

LinkHeader fixed_link_header(const uint8_t* /*frame*/, uint32_t /*caplen*/) {
  return {run.link_header_len, 0};
}

LinkHeader raw_ipv4_link_header(const uint8_t* /*frame*/, uint32_t /*caplen*/) {
  return {0, 4};
}

LinkHeader raw_ipv6_link_header(const uint8_t* /*frame*/, uint32_t /*caplen*/) {
  return {0, 6};
}

LinkHeader ethernet_link_header(const uint8_t* frame, uint32_t caplen) {
  return typed_link_header(frame, caplen, kEthernetTypeAt, kEthernetLen);
}

LinkHeader linux_sll_link_header(const uint8_t* frame, uint32_t caplen) {
  return typed_link_header(frame, caplen, kSllProtocolAt, kSllLen);
}

LinkHeader linux_sll2_link_header(const uint8_t* frame, uint32_t caplen) {
  return typed_link_header(frame, caplen, kSll2ProtocolAt, kSll2Len);
}

LinkHeader null_link_header(const uint8_t* frame, uint32_t caplen) {
  ByteReader r{frame, caplen};
  uint16_t low = 0, high = 0;
  if (!(r.read_le16(&low) && r.read_le16(&high))) return {kLinkTruncated, 0};
  uint32_t family = uint32_t{high} << 16 | low;
  uint32_t swapped = __builtin_bswap32(family);
  if (family == kAfInet || swapped == kAfInet) return {4, 4};
  for (uint32_t inet6 : kAfInet6) {
    if (family == inet6 || swapped == inet6) return {4, 6};
  }
  return {kLinkNotIp, 0};
}

LinkHeader ppp_link_header(const uint8_t* frame, uint32_t caplen) {
  ByteReader r{frame, caplen};
  uint8_t first = 0;
  if (!r.read_u8(&first)) return {kLinkTruncated, 0};
  if (first == kPppAddress) {
    uint8_t control = 0;
    if (!(r.read_u8(&control) && r.read_u8(&first))) return {kLinkTruncated, 0};
    if (control != kPppControl) return {kLinkNotIp, 0};
  }
  uint16_t protocol = first;
  if ((first & 1) == 0) {
    uint8_t second = 0;
    if (!r.read_u8(&second)) return {kLinkTruncated, 0};
    protocol = static_cast<uint16_t>(first << 8 | second);
  }
  auto offset = static_cast<int32_t>(caplen - r.n);
  if (protocol == kPppIpv4) return {offset, 4};
  if (protocol == kPppIpv6) return {offset, 6};
  return {kLinkNotIp, 0};
}

LinkHeader token_ring_link_header(const uint8_t* frame, uint32_t caplen) {
  return snap_link_header(ByteReader{frame, caplen}.from(kTokenRingMacLen),
                          kTokenRingMacLen + kSnapLen);
}

LinkHeader fddi_link_header(const uint8_t* frame, uint32_t caplen) {
  return snap_link_header(ByteReader{frame, caplen}.from(kFddiMacLen), kFddiMacLen + kSnapLen);
}

LinkHeader ieee802_11_link_header(const uint8_t* frame, uint32_t caplen) {
  ByteReader r{frame, caplen};
  uint8_t control = 0;
  uint8_t flags = 0;
  if (!(r.read_u8(&control) && r.read_u8(&flags))) return {kLinkTruncated, 0};
  // Another protocol version is laid out differently; management and control
  // frames carry no IP packet; neither do the extension frames of type 3.
  if ((control & kVersionMask) != 0 || (control & kTypeMask) != kTypeData) return {kLinkNotIp, 0};
  // A subtype without data has no body, whatever bytes follow its header; a
  // protected frame's body is encrypted, however plain it looks.
  if ((control & kNoDataSubtype) != 0 || (flags & kProtected) != 0) return {kLinkNotIp, 0};

  size_t length = kDataHeaderLen;
  if ((flags & (kToDs | kFromDs)) == (kToDs | kFromDs)) length += kFourthAddressLen;
  if ((control & kQosSubtype) != 0) {
    // An A-MSDU is passed over: its subframes would be several packets in
    // one frame.
    ByteReader qos = ByteReader{frame, caplen}.from(length);
    uint8_t qos_control = 0;
    uint8_t qos_second = 0;
    if (!qos.read_u8(&qos_control)) return {kLinkTruncated, 0};
    if ((qos_control & kAmsduPresent) != 0) return {kLinkNotIp, 0};
    if (!qos.read_u8(&qos_second)) return {kLinkTruncated, 0};
    length += kQosControlLen;
    if ((flags & kOrder) != 0) length += kHtControlLen;
    if ((qos_second & kMeshControlPresent) != 0) {
      ByteReader mesh = ByteReader{frame, caplen}.from(length);
      uint8_t mesh_flags = 0;
      if (!mesh.read_u8(&mesh_flags)) return {kLinkTruncated, 0};
      if ((mesh_flags & ~kMeshAddressExtension) == 0) {
        length += kMeshControlLen + kMeshAddressLen * (mesh_flags & kMeshAddressExtension);
      }
    }
  }

  // The LLC/SNAP header tells IPv4 and IPv6 from ARP, EAPOL and encrypted
  // bodies, which would otherwise be decoded as IP when no filter is
  // installed.
  return snap_link_header(ByteReader{frame, caplen}.from(length), length + kSnapLen);
}

LinkHeader radiotap_link_header(const uint8_t* frame, uint32_t caplen) {
  ByteReader r = ByteReader{frame, caplen}.from(kRadiotapLengthAt);
  uint16_t length = 0;
  if (!r.read_le16(&length)) return {kLinkTruncated, 0};
  if (length < kRadiotapMinLen) return {kLinkNotIp, 0};
  ByteReader mac = ByteReader{frame, caplen}.from(length);
  LinkHeader inner = ieee802_11_link_header(mac.p, static_cast<uint32_t>(mac.n));
  if (inner.offset >= 0) inner.offset += length;
  return inner;
}

bool use_link_type(int link_type) {
  for (const LinkType& entry : kLinkTypes) {
    if (entry.type == link_type) {
      if (entry.needs_ipv6 && run.ipv6 == 0) return false;
      run.link_header_len = entry.header_len;
      run.link_header_reader = entry.header_reader;
      return true;
    }
  }
  return false;
}
