#include "platform/wlan/wlan.h"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

namespace platform::wlan {
namespace {

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct MsgDeleter {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};

struct DumpState {
  std::vector<Interface>* interfaces = nullptr;
  std::vector<std::string>* ssids = nullptr;
};

int OnInterface(nl_msg* msg, void* arg) {
  auto* state = static_cast<DumpState*>(arg);
  auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
  if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) != 0) {
    return NL_SKIP;
  }
  if (!attrs[NL80211_ATTR_IFINDEX]) return NL_SKIP;
  Interface iface;
  iface.index = nla_get_u32(attrs[NL80211_ATTR_IFINDEX]);
  if (attrs[NL80211_ATTR_IFNAME]) iface.name = nla_get_string(attrs[NL80211_ATTR_IFNAME]);
  std::string ssid;
  if (attrs[NL80211_ATTR_SSID]) {
    int len = nla_len(attrs[NL80211_ATTR_SSID]);
    if (len > 32) len = 32;
    if (len < 0) len = 0;
    ssid.assign(static_cast<const char*>(nla_data(attrs[NL80211_ATTR_SSID])), static_cast<size_t>(len));
    iface.connected = true;
  }
  state->interfaces->push_back(iface);
  state->ssids->push_back(ssid);
  return NL_OK;
}

class NlClient : public Client {
 public:
  NlClient(std::unique_ptr<nl_sock, SockDeleter> sock, int family) : sock_(std::move(sock)), family_(family) {}

  uint32_t EnumInterfaces(std::vector<Interface>* out) override {
    out->clear();
    ssids_.clear();
    if (!Dump(out)) return kErrorInvalidState;
    interfaces_ = *out;
    return kErrorSuccess;
  }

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
    std::unique_ptr<nl_msg, MsgDeleter> msg(nlmsg_alloc());
    if (!msg) return false;
    if (!genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, 0)) {
      return false;
    }
    DumpState state{out, &ssids_};
    nl_socket_modify_cb(sock_.get(), NL_CB_VALID, NL_CB_CUSTOM, OnInterface, &state);
    if (nl_send_auto(sock_.get(), msg.get()) < 0) return false;
    return nl_recvmsgs_default(sock_.get()) >= 0;
  }

  std::unique_ptr<nl_sock, SockDeleter> sock_;
  int family_;
  std::vector<Interface> interfaces_;
  std::vector<std::string> ssids_;
};

}  // namespace

std::unique_ptr<Client> OpenClient(uint32_t* error) {
  std::unique_ptr<nl_sock, SockDeleter> sock(nl_socket_alloc());
  if (!sock || genl_connect(sock.get()) != 0) {
    *error = kErrorServiceNotActive;
    return nullptr;
  }
  int family = genl_ctrl_resolve(sock.get(), "nl80211");
  if (family < 0) {
    *error = kErrorServiceNotActive;
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<NlClient>(std::move(sock), family);
}

}  // namespace platform::wlan
