// pktwatcher's text form of a packet record, kept apart from the driver so
// that it can be checked without a kernel.
#ifndef PKTWATCHER_CORE_H
#define PKTWATCHER_CORE_H

#include <cstdio>

#include "pktwatcher.h"

struct print_packet {
	char src[16]; // dotted decimal, "255.255.255.255" fits
	char dst[16];
	char l3proto[10];
	char l4proto[10]; // "TCP", "UDP" or "PROTO:N" (at most 9 characters)
	__u16 sport;      // host byte order
	__u16 dport;
};

// Fills out from the record: addresses as text, protocol names, ports in
// host byte order.
void fill_print_packet(const struct packet *pkt, struct print_packet *out);

// Writes the record's line: "SRC:SPORT > DST:DPORT > IP PROTO\n".
void print_packet_line(FILE *f, const struct print_packet *p);

#endif
