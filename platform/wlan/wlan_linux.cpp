/*
 * Implements the WLAN client over nl80211, loading libnl at run time. OpenClient loads the
 * functions, connects a generic-netlink socket and resolves the nl80211 family, then hands both to
 * an NlClient. EnumInterfaces sends one interface dump request, and OnInterface runs for each
 * reply message, appending an Interface and its SSID to two vectors at matching positions.
 * QueryCurrentSsid sends nothing: it reads the copy the last successful EnumInterfaces kept, so it
 * answers only after that call.
 */
#include "platform/wlan/wlan.h"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <optional>

#include "platform/dynlib/dynamic_library.h"

namespace platform::wlan {
namespace {

// libnl (its generic-netlink part and the core below it) is loaded when a client is first
// opened, not with the program: only the Wi-Fi name asks for one.
struct Nl {
  // Each field has the type of the libnl function stored in it, so every call through it is
  // checked against the libnl headers.
  decltype(&::nl_socket_alloc) socket_alloc = nullptr;
  decltype(&::nl_socket_free) socket_free = nullptr;
  decltype(&::nl_socket_modify_cb) socket_modify_cb = nullptr;
  decltype(&::nl_send_auto) send_auto = nullptr;
  decltype(&::nl_recvmsgs_default) recvmsgs_default = nullptr;
  decltype(&::nlmsg_alloc) msg_alloc = nullptr;
  decltype(&::nlmsg_free) msg_free = nullptr;
  decltype(&::nlmsg_data) msg_data = nullptr;
  decltype(&::nlmsg_hdr) msg_hdr = nullptr;
  decltype(&::nla_parse) attr_parse = nullptr;
  decltype(&::nla_get_u32) attr_get_u32 = nullptr;
  decltype(&::nla_get_string) attr_get_string = nullptr;
  decltype(&::nla_len) attr_len = nullptr;
  decltype(&::nla_data) attr_data = nullptr;
  decltype(&::genl_connect) genl_connect = nullptr;
  decltype(&::genl_ctrl_resolve) genl_ctrl_resolve = nullptr;
  decltype(&::genlmsg_put) genl_put = nullptr;
  decltype(&::genlmsg_attrdata) genl_attrdata = nullptr;
  decltype(&::genlmsg_attrlen) genl_attrlen = nullptr;
};

// The functions, loaded at the first call; nullptr when libnl or one of them is missing.
const Nl* Lib() {
  // A function-local static: the library is loaded and its symbols looked up once, on the first
  // call from any thread. An empty result is kept as well, so later calls return nullptr without
  // trying again.
  static const std::optional<Nl> nl = dynlib::DynamicLibrary::LoadFunctions<Nl>(
      "libnl-genl-3.so.200",
      {{&Nl::socket_alloc, "nl_socket_alloc"},
       {&Nl::socket_free, "nl_socket_free"},
       {&Nl::socket_modify_cb, "nl_socket_modify_cb"},
       {&Nl::send_auto, "nl_send_auto"},
       {&Nl::recvmsgs_default, "nl_recvmsgs_default"},
       {&Nl::msg_alloc, "nlmsg_alloc"},
       {&Nl::msg_free, "nlmsg_free"},
       {&Nl::msg_data, "nlmsg_data"},
       {&Nl::msg_hdr, "nlmsg_hdr"},
       {&Nl::attr_parse, "nla_parse"},
       {&Nl::attr_get_u32, "nla_get_u32"},
       {&Nl::attr_get_string, "nla_get_string"},
       {&Nl::attr_len, "nla_len"},
       {&Nl::attr_data, "nla_data"},
       {&Nl::genl_connect, "genl_connect"},
       {&Nl::genl_ctrl_resolve, "genl_ctrl_resolve"},
       {&Nl::genl_put, "genlmsg_put"},
       {&Nl::genl_attrdata, "genlmsg_attrdata"},
       {&Nl::genl_attrlen, "genlmsg_attrlen"}});
  return nl ? &*nl : nullptr;
}

// The deleters call through Lib() unchecked; they only ever hold objects that libnl itself
// allocated, so Lib() has already answered.
struct SockDeleter {
  void operator()(nl_sock* s) const { Lib()->socket_free(s); }
};
struct MsgDeleter {
  void operator()(nl_msg* m) const { Lib()->msg_free(m); }
};

// The callback argument of OnInterface: the two vectors it appends to, one entry each per
// interface message, so their indices line up.
struct DumpState {
  std::vector<Interface>* interfaces = nullptr;
  std::vector<std::string>* ssids = nullptr;
};

// The functions below run only for a client, which exists only where Lib() answered.
int OnInterface(nl_msg* msg, void* arg) {
  const Nl& nl = *Lib();
  auto* state = static_cast<DumpState*>(arg);
  // The generic-netlink header starts the netlink payload; this command has no family header after
  // it, hence the 0 given to genlmsg_attrdata and genlmsg_attrlen.
  auto* gnlh = static_cast<genlmsghdr*>(nl.msg_data(nl.msg_hdr(msg)));
  nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
  // A message whose attributes do not parse is skipped, not the whole dump: NL_SKIP moves on to
  // the next message.
  if (nl.attr_parse(attrs, NL80211_ATTR_MAX, nl.genl_attrdata(gnlh, 0), nl.genl_attrlen(gnlh, 0), nullptr) != 0) {
    return NL_SKIP;
  }
  // Without an index the entry could never be found by QueryCurrentSsid, which matches by index,
  // so it is dropped.
  if (!attrs[NL80211_ATTR_IFINDEX]) return NL_SKIP;
  Interface iface;
  iface.index = nl.attr_get_u32(attrs[NL80211_ATTR_IFINDEX]);
  if (attrs[NL80211_ATTR_IFNAME]) iface.name = nl.attr_get_string(attrs[NL80211_ATTR_IFNAME]);
  std::string ssid;
  // An SSID attribute marks the interface connected. Its length is clamped to 0..32, so a 40-byte
  // attribute keeps its first 32 bytes, copied raw because an SSID may contain zero bytes.
  if (attrs[NL80211_ATTR_SSID]) {
    int len = nl.attr_len(attrs[NL80211_ATTR_SSID]);
    if (len > 32) len = 32;
    if (len < 0) len = 0;
    ssid.assign(static_cast<const char*>(nl.attr_data(attrs[NL80211_ATTR_SSID])), static_cast<size_t>(len));
    iface.connected = true;
  }
  // Both vectors grow together on every accepted message, keeping SSID i beside interface i.
  state->interfaces->push_back(iface);
  state->ssids->push_back(ssid);
  return NL_OK;
}

class NlClient : public Client {
 public:
  NlClient(std::unique_ptr<nl_sock, SockDeleter> sock, int family) : sock_(std::move(sock)), family_(family) {}

  // The output and the SSID list start empty for each dump; the interface copy read by
  // QueryCurrentSsid is replaced only when the dump succeeds.
  uint32_t EnumInterfaces(std::vector<Interface>* out) override {
    out->clear();
    ssids_.clear();
    if (!Dump(out)) return kErrorInvalidState;
    interfaces_ = *out;
    return kErrorSuccess;
  }

  // A linear search by index over the last copy; an unknown index or an interface without an SSID
  // gives kErrorInvalidState and leaves *ssid unchanged.
  uint32_t QueryCurrentSsid(const Interface& iface, std::string* ssid) override {
    for (size_t i = 0; i < interfaces_.size(); ++i) {
      if (interfaces_[i].index == iface.index) {
        if (!interfaces_[i].connected) return kErrorInvalidState;
        *ssid = ssids_[i];
        return kErrorSuccess;
      }
    }
    return kErrorInvalidState;
  }

 private:
  bool Dump(std::vector<Interface>* out) {
    const Nl& nl = *Lib();
    std::unique_ptr<nl_msg, MsgDeleter> msg(nl.msg_alloc());
    if (!msg) return false;
    // NLM_F_DUMP asks for every interface rather than one, in replies to this single request.
    if (!nl.genl_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, 0)) {
      return false;
    }
    DumpState state{out, &ssids_};
    // The callback is set again for each dump because it points at this call's local state, which
    // is valid only while the receive below runs.
    nl.socket_modify_cb(sock_.get(), NL_CB_VALID, NL_CB_CUSTOM, OnInterface, &state);
    if (nl.send_auto(sock_.get(), msg.get()) < 0) return false;
    // Reads replies until the dump ends, calling OnInterface for each valid message; a negative
    // libnl result fails the dump.
    return nl.recvmsgs_default(sock_.get()) >= 0;
  }

  std::unique_ptr<nl_sock, SockDeleter> sock_;
  int family_;
  std::vector<Interface> interfaces_;
  std::vector<std::string> ssids_;
};

}  // namespace

// Missing libnl, a socket that cannot be allocated or connected, and an unknown nl80211 family all
// report kErrorServiceNotActive and return null; an allocated socket is freed by its deleter on
// those paths.
std::unique_ptr<Client> OpenClient(uint32_t* error) {
  const Nl* nl = Lib();
  if (!nl) {
    *error = kErrorServiceNotActive;
    return nullptr;
  }
  std::unique_ptr<nl_sock, SockDeleter> sock(nl->socket_alloc());
  if (!sock || nl->genl_connect(sock.get()) != 0) {
    *error = kErrorServiceNotActive;
    return nullptr;
  }
  // The numeric family id, needed in the header of every nl80211 request, or a negative error.
  int family = nl->genl_ctrl_resolve(sock.get(), "nl80211");
  if (family < 0) {
    *error = kErrorServiceNotActive;
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<NlClient>(std::move(sock), family);
}

}  // namespace platform::wlan
