// Frames with a VLAN tag kept outside their bytes (in the buffer, as
// hardware tagging leaves it), made on a veth by a tcx program.
#ifndef VLAN_TAG_H
#define VLAN_TAG_H

#include <string>

namespace vlan_tag {

// A tcx program on dev in namespace ns that puts VLAN 5 into the buffer's
// tag (egress) or takes it away (ingress, after the taps). The link's
// descriptor, or -1 with why.
int link(const std::string &ns, const std::string &dev, bool egress, std::string &why);

} // namespace vlan_tag

#endif
