// Assembly of the packet filter: from the first line of a filter file or from
// the words behind the match expression, always confined to IPv4 packets by
// the wrapper "ip and ( %s)", or with --ipv6 to IP packets by "(ip or ip6) and
// ( %s)"; under --vlan on Ethernet the wrapper is repeated behind "vlan" for
// each depth of tags that is read past, or, around words that test tags
// themselves, tests the EtherTypes at fixed places instead.
#pragma once

// Rewrites carriage returns and line feeds of text to blanks, in place, and
// returns a new heap text "ip and ( <text>)" (or one of the other wrappers),
// or nullptr for a null or empty text or a failed allocation. The caller
// owns the result.
char* filter_from_text(char* text);

// Joins the null-terminated list of words, each followed by one blank, and
// returns a new heap text "ip and ( <words> )" (or one of the other
// wrappers), or nullptr for an empty list or a failed allocation. The caller
// owns the result.
char* filter_from_args(char* const* words);

// The filter step of start-up. words points at the first filter word (the
// match expression, if any, stands right before it). Builds, compiles and
// installs the filter and prints its banner; may clear the match expression
// when the words only make sense as a filter with it in front. Warns on
// standard error when the filter passes no packet at all.
void install_filter(char** words);
