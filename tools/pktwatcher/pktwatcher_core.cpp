#include "pktwatcher_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

void fill_print_packet(const struct packet *pkt, struct print_packet *out)
{
	memset(out, 0, sizeof(*out));
	inet_ntop(AF_INET, &pkt->src, out->src, sizeof(out->src));
	inet_ntop(AF_INET, &pkt->dst, out->dst, sizeof(out->dst));
	// The probe sends IPv4 records only.
	snprintf(out->l3proto, sizeof(out->l3proto), "IP");
	if (pkt->l4proto == IPPROTO_TCP)
		snprintf(out->l4proto, sizeof(out->l4proto), "TCP");
	else if (pkt->l4proto == IPPROTO_UDP)
		snprintf(out->l4proto, sizeof(out->l4proto), "UDP");
	else
		// The number is what a user looks up; one token keeps the
		// line easy to split on blanks.
		snprintf(out->l4proto, sizeof(out->l4proto), "PROTO:%u",
			 (unsigned)pkt->l4proto);
	out->sport = ntohs(pkt->sport);
	out->dport = ntohs(pkt->dport);
}

void print_packet_line(FILE *f, const struct print_packet *p)
{
	fprintf(f, "%s:%d > %s:%d > %s %s\n", p->src, p->sport, p->dst, p->dport,
		p->l3proto, p->l4proto);
}
