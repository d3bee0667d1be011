// The SocketCAN side on Linux: making and raising a vcan through rtnetlink,
// and the raw socket the gateway reads and writes.
#include "gateway.h"

// glibc's net/if.h before the kernel's headers, which then leave its names alone.
#include <net/if.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

using namespace ravik::tools;

namespace ravik::gateway {

// Turns an interface name into a bound raw CAN socket, creating and raising a vcan on the way when
// the options ask for it. Open_socketcan drives the rest in order: find or create the interface,
// check that it is CAN and up, set the socket's options, then bind. Creating and raising go
// through Link_request, which builds an rtnetlink message, and Netlink_call, which sends it and
// waits for the kernel's verdict. Failures come back as text in the caller's string, and Fd closes
// the descriptor on each early return.
static_assert(sizeof(can_frame) == sizeof(Socketcan_frame));
// The gateway's loop sends and receives Socketcan_frame as raw bytes, so a field at another offset
// would corrupt frames without any error.
static_assert(offsetof(can_frame, can_id) == offsetof(Socketcan_frame, can_id));
static_assert(offsetof(can_frame, len) == offsetof(Socketcan_frame, len));
static_assert(offsetof(can_frame, data) == offsetof(Socketcan_frame, data));
static_assert(CAN_EFF_FLAG == Socketcan_extended && CAN_RTR_FLAG == Socketcan_remote &&
    CAN_ERR_FLAG == Socketcan_error);
static_assert(CAN_ERR_BUSOFF == Socketcan_error_bus_off && CAN_ERR_RESTARTED == Socketcan_error_restarted &&
    CAN_ERR_DLC == Socketcan_error_length);
static_assert(CAN_MTU == Socketcan_classic_size && CANFD_MTU == Socketcan_fd_size);

namespace {

// Closes a descriptor on every path out.
struct Fd {
    explicit Fd(int d) : fd(d) { }
    // A copy would close the same number twice, perhaps after it had been reused for another
    // descriptor.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    // Passes ownership to the caller: with fd at -1 the destructor closes nothing.
    int Release()
    {
        const int d = fd;
        fd = -1;
        return d;
    }
    int fd;
};

// One rtnetlink request with its attributes, built in place.
class Link_request {
public:
    Link_request(uint16_t type, uint16_t flags)
    {
        std::memset(buffer_, 0, sizeof buffer_);
        // Counts the 16-byte netlink header and the 16-byte ifinfomsg, so attributes start at
        // offset 32.
        header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        header()->nlmsg_type = type;
        // NLM_F_ACK makes the kernel answer a success too; without it Netlink_call would wait
        // forever after a request that worked.
        header()->nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
        header()->nlmsg_seq = 1;
        info()->ifi_family = AF_UNSPEC;
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_); }
    ifinfomsg* info() { return static_cast<ifinfomsg*>(NLMSG_DATA(header())); }
    // Adds an attribute; returns its offset, for nesting.
    size_t Add(uint16_t type, const void* data, size_t size)
    {
        // Attributes start on 4-byte boundaries. For the name "vcan0", 6 bytes with its
        // terminator, rta_len is 4 + 6 = 10 at offset 32, and the message grows to 32 + 12 = 44.
        // Nothing here checks the total against the 512-byte buffer, so callers must keep it
        // within that.
        const size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        rtattr* a = reinterpret_cast<rtattr*>(buffer_ + at);
        a->rta_type = type;
        a->rta_len = uint16_t(RTA_LENGTH(size));
        if (size) std::memcpy(RTA_DATA(a), data, size);
        header()->nlmsg_len = uint32_t(at + RTA_ALIGN(a->rta_len));
        return at;
    }
    // Stretches the attribute at this offset over all that was added since, so it must be called
    // before any sibling attribute is added. With "vcan0", the link info starts at 44 and the kind
    // ends the message at 60, which gives a length of 16.
    void End_nest(size_t at)
    {
        reinterpret_cast<rtattr*>(buffer_ + at)->rta_len = uint16_t(header()->nlmsg_len - at);
    }

private:
    alignas(nlmsghdr) char buffer_[512];
};

// Sends the request and reads the kernel's acknowledgement: 0 or an errno value.
int Netlink_call(Link_request& request)
{
    Fd nl(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (nl.fd < 0) return errno;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd, request.header(), request.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
            sizeof kernel) < 0)
        return errno;
    alignas(nlmsghdr) char reply[4096];
    for (;;) {
        const ssize_t got = recv(nl.fd, reply, sizeof reply, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // NLMSG_NEXT lowers n as it steps, so it has to be a signed variable of its own.
        int n = int(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            // An acknowledgement is also an NLMSG_ERROR message, with error 0; failures carry a
            // negative errno, so -EPERM is returned as EPERM.
            if (h->nlmsg_type == NLMSG_ERROR) return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
    }
}

std::string Permission_text(const std::string& what)
{
    return "not permitted to " + what +
        ": that needs CAP_NET_ADMIN (root, or the service's AmbientCapabilities)";
}

bool Create_vcan(const std::string& name, std::string& problem)
{
    Link_request create(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    create.Add(IFLA_IFNAME, name.c_str(), name.size() + 1);
    const size_t linkinfo = create.Add(IFLA_LINKINFO, nullptr, 0);
    // The 5 counts the terminating zero.
    create.Add(IFLA_INFO_KIND, "vcan", 5);
    create.End_nest(linkinfo);
    const int e = Netlink_call(create);
    // EEXIST means the interface appeared after the caller's lookup. That is good enough here,
    // because Open_socketcan checks its type afterwards.
    if (e == 0 || e == EEXIST) return true;
    if (e == EPERM || e == EACCES)
        problem = Permission_text("create " + name);
    else if (e == EOPNOTSUPP)
        problem = "the kernel cannot make vcan interfaces: the vcan module is missing";
    else
        problem = "cannot create " + name + ": " + std::strerror(e);
    return false;
}

bool Raise(const std::string& name, unsigned index, std::string& problem)
{
    Link_request up(RTM_NEWLINK, 0);
    up.info()->ifi_index = int(index);
    up.info()->ifi_flags = IFF_UP;
    // ifi_change is the mask of flags to alter: only IFF_UP is touched and the others keep their
    // state.
    up.info()->ifi_change = IFF_UP;
    const int e = Netlink_call(up);
    if (e == 0) return true;
    problem = e == EPERM || e == EACCES ? Permission_text("raise " + name)
                                        : "cannot raise " + name + ": " + std::strerror(e);
    return false;
}

// The interface's flags and hardware type, through any socket.
bool Interface_state(int fd, const std::string& name, short& flags, unsigned short& type)
{
    ifreq r {};
    // The terminator comes from the zeroed ifreq, so the name must be shorter than IFNAMSIZ, 16
    // bytes with the zero.
    std::memcpy(r.ifr_name, name.c_str(), name.size());
    if (ioctl(fd, SIOCGIFFLAGS, &r) < 0) return false;
    // Taken out before the next ioctl, because the flags and the hardware address share a union in
    // ifreq.
    flags = r.ifr_flags;
    if (ioctl(fd, SIOCGIFHWADDR, &r) < 0) return false;
    type = r.ifr_hwaddr.sa_family;
    return true;
}

std::string Missing_text(const std::string& name)
{
    return "there is no network interface " + name + ": make one with 'ip link add dev " + name +
        " type vcan && ip link set up " + name + "', or start the gateway with --create";
}

int Set_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

int Open_socketcan(const Gateway_options& o, std::string& problem, std::FILE* messages)
{
    const std::string& name = o.interface;
    unsigned index = if_nametoindex(name.c_str());
    if (!index && o.create) {
        if (!Create_vcan(name, problem)) return -1;
        index = if_nametoindex(name.c_str());
    }
    if (!index) {
        problem = Missing_text(name);
        return -1;
    }

    Fd can(socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
    if (can.fd < 0) {
        const int e = errno;
        problem = e == EAFNOSUPPORT || e == EPROTONOSUPPORT
            ? "this kernel has no SocketCAN raw sockets (the can and can-raw modules)"
            : e == EPERM || e == EACCES ? "not permitted to open a CAN socket"
                                        : std::string("cannot open a CAN socket: ") + std::strerror(e);
        return -1;
    }
    short flags = 0;
    unsigned short type = 0;
    if (!Interface_state(can.fd, name, flags, type)) {
        problem =
            errno == ENODEV ? Missing_text(name) : "cannot look at " + name + ": " + std::strerror(errno);
        return -1;
    }
    if (type != ARPHRD_CAN) {
        problem = name + " is not a CAN interface";
        return -1;
    }
    if (!(flags & IFF_UP)) {
        if (!o.create) {
            problem = name + " is down: raise it with 'ip link set up " + name + "' (or use --create)";
            return -1;
        }
        if (!Raise(name, index, problem)) return -1;
    }

    // The gateway's own writes never come back to it; every other socket on
    // the interface gets them (loopback stays on: on a vcan nobody would see
    // them otherwise). CAN FD frames are taken in so that they are counted.
    if (Set_option(can.fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, 0) < 0 ||
        Set_option(can.fd, SOL_CAN_RAW, CAN_RAW_LOOPBACK, 1) < 0) {
        problem = std::string("cannot set the CAN socket's options: ") + std::strerror(errno);
        return -1;
    }
    Set_option(can.fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1); // absent in kernels without CAN FD
    // Other programs' error frames are taken in so that they are counted
    // ("error frames ignored"); they never go out through the interface.
    const can_err_mask_t errors = CAN_ERR_MASK;
    setsockopt(can.fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
    Set_option(can.fd, SOL_SOCKET, SO_RXQ_OVFL, 1);
    // Writers on a vcan never wait: frames must find room while the gateway
    // waits for the link. Past net.core.rmem_max only with CAP_NET_ADMIN.
    if (Set_option(can.fd, SOL_SOCKET, SO_RCVBUFFORCE, o.receive_buffer) < 0)
        Set_option(can.fd, SOL_SOCKET, SO_RCVBUF, o.receive_buffer);
    int got = 0;
    socklen_t size = sizeof got;
    // The kernel reports twice the size it was given.
    if (getsockopt(can.fd, SOL_SOCKET, SO_RCVBUF, &got, &size) == 0 && got / 2 < o.receive_buffer)
        std::fprintf(messages,
            "ravik-can gateway: %s: the kernel gave %d KiB for frames waiting, not %d KiB: run with "
            "CAP_NET_ADMIN or raise net.core.rmem_max\n",
            name.c_str(), got / 2 / 1024, o.receive_buffer / 1024);

    sockaddr_can at {};
    at.can_family = AF_CAN;
    at.can_ifindex = int(index);
    if (bind(can.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
        const int e = errno;
        problem = e == EPERM || e == EACCES ? "not permitted to use " + name
                                            : "cannot bind to " + name + ": " + std::strerror(e);
        return -1;
    }
    return can.Release();
}

} // namespace ravik::gateway
