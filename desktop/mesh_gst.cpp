// The WebRTC links on GStreamer's webrtcbin. The libraries are loaded when the first link is
// made, so a node whose links stay off never maps them. Every callback here runs on a
// GStreamer thread: it reads what it needs and hands over to the mesh's events.
#define GST_USE_UNSTABLE_API
#include <dlfcn.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <sys/socket.h>

// glib wraps it in a macro; calls here go through the loaded function.
#undef g_object_ref

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/gate.h"
#include "base/log.h"
#include "mesh.h"

namespace q {

namespace {

#define QUORLIN_GST_FUNCS(X)                                                                                          \
  X(g_free) X(g_error_free) X(g_bytes_new) X(g_bytes_unref) X(g_bytes_get_data) X(g_uri_escape_string)              \
  X(g_object_set) X(g_object_get) X(g_object_ref) X(g_object_unref) X(g_signal_connect_data)                      \
  X(g_signal_handler_disconnect) X(g_signal_emit_by_name) X(g_object_class_find_property) X(g_error_get_type)      \
  X(g_object_set_data_full) X(g_signal_lookup) X(g_signal_handlers_disconnect_matched) X(g_array_unref)              \
  X(gst_init_check) X(gst_pipeline_new) X(gst_element_factory_make) X(gst_bin_add) X(gst_element_set_state)        \
  X(gst_element_send_event) X(gst_event_new_flush_start)                                                            \
  X(gst_object_unref) X(gst_promise_new_with_change_func) X(gst_promise_get_reply) X(gst_promise_interrupt)       \
  X(gst_promise_wait) X(gst_mini_object_unref) X(gst_structure_get) X(gst_webrtc_session_description_new)          \
  X(gst_webrtc_session_description_free) X(gst_webrtc_session_description_get_type)                                 \
  X(gst_webrtc_data_channel_send_data_full) X(gst_webrtc_data_channel_close) X(gst_webrtc_ice_get_selected_pair)   \
  X(gst_webrtc_ice_candidate_stats_free) X(gst_sdp_message_new) X(gst_sdp_message_parse_buffer)                   \
  X(gst_sdp_message_as_text) X(gst_sdp_message_free)

struct Gst {
#define X(f) decltype(&::f) f = nullptr;
  QUORLIN_GST_FUNCS(X)
#undef X
};

const Gst* gstLib(std::string& err) {
  static std::string why;
  static const Gst* lib = []() -> const Gst* {
    static Gst l;
    std::vector<void*> handles;
    for (const char* name : {"libglib-2.0.so.0", "libgobject-2.0.so.0", "libgstreamer-1.0.so.0", "libgstsdp-1.0.so.0",
                             "libgstwebrtc-1.0.so.0"}) {
      void* h = ::dlopen(name, RTLD_NOW | RTLD_GLOBAL);
      if (!h) {
        why = std::string("mesh: GStreamer (") + name + ") is not installed";
        return nullptr;
      }
      handles.push_back(h);
    }
    auto find = [&](const char* sym) -> void* {
      for (void* h : handles)
        if (void* p = ::dlsym(h, sym)) return p;
      return nullptr;
    };
    bool ok = true;
#define X(f) ok = ok && (l.f = reinterpret_cast<decltype(&::f)>(find(#f)));
    QUORLIN_GST_FUNCS(X)
#undef X
    if (!ok) {
      why = "mesh: the GStreamer libraries lack a function the links need";
      return nullptr;
    }
    GError* e = nullptr;
    if (!l.gst_init_check(nullptr, nullptr, &e)) {
      why = std::string("mesh: GStreamer did not start: ") + (e ? e->message : "unknown error");
      if (e) l.g_error_free(e);
      return nullptr;
    }
    return &l;
  }();
  if (!lib) err = why;
  return lib;
}

const Gst* G = nullptr;  // set once the library is loaded, before any object exists

// The library hands our callback data from thread to thread under locks of its own, which the
// thread sanitizer does not see: these mark where it is handed over and taken.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handedOver(void* d) { __tsan_release(d); }
void takenOver(void* d) { __tsan_acquire(d); }
#else
void handedOver(void*) {}
void takenOver(void*) {}
#endif

bool hasProp(gpointer obj, const char* name) {
  return G->g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

std::string takeText(gchar* s) {
  std::string out = s ? s : "";
  if (s) G->g_free(s);
  return out;
}

// A promise whose reply is waited for with a time-out, off GStreamer's threads.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void promiseChanged(GstPromise*, gpointer data) {
  takenOver(data);
  auto w = *static_cast<std::shared_ptr<Waiter>*>(data);
  handedOver(data);
  std::lock_guard lk(w->mu);
  w->done = true;
  w->cv.notify_all();
}

void freeWaiter(gpointer data) {
  takenOver(data);
  delete static_cast<std::shared_ptr<Waiter>*>(data);
}

class Promise {
 public:
  Promise() : w_(std::make_shared<Waiter>()) {
    auto* data = new std::shared_ptr<Waiter>(w_);
    handedOver(data);
    p_ = G->gst_promise_new_with_change_func(promiseChanged, data, freeWaiter);
  }
  ~Promise() { G->gst_mini_object_unref(GST_MINI_OBJECT_CAST(p_)); }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  GstPromise* get() { return p_; }
  // The reply (owned by the promise; may be null), or an error.
  Result<const GstStructure*> wait(const char* what, Duration d = 10s) {
    std::unique_lock lk(w_->mu);
    if (!w_->cv.wait_for(lk, d, [&] { return w_->done; })) {
      lk.unlock();
      G->gst_promise_interrupt(p_);
      return Error(std::string(what) + ": no reply from the WebRTC library");
    }
    lk.unlock();
    if (G->gst_promise_wait(p_) != GST_PROMISE_RESULT_REPLIED) return Error(std::string(what) + ": interrupted");
    const GstStructure* r = G->gst_promise_get_reply(p_);
    GError* e = nullptr;
    if (r && G->gst_structure_get(const_cast<GstStructure*>(r), "error", G->g_error_get_type(), &e, nullptr) && e) {
      std::string m = e->message ? e->message : "failed";
      G->g_error_free(e);
      return Error(std::string(what) + ": " + m);
    }
    return r;
  }

 private:
  std::shared_ptr<Waiter> w_;
  GstPromise* p_;
};

// "turn:host:port?transport=tcp" with its user and password -> "turn://u:p@host:port?transport=tcp".
std::string gstURI(const std::string& url, const std::string& user, const std::string& pass) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon), rest = url.substr(colon + 1);
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  if (rest.empty() || rest.find_first_of("@ \r\n") != std::string::npos) return {};
  if (scheme == "stun") return "stun://" + rest;
  if (scheme != "turn") return {};
  std::string u = takeText(G->g_uri_escape_string(user.c_str(), nullptr, FALSE));
  std::string p = takeText(G->g_uri_escape_string(pass.c_str(), nullptr, FALSE));
  return "turn://" + u + ":" + p + "@" + rest;
}

template <class F>
gulong connect(gpointer obj, const char* sig, F cb, std::weak_ptr<void> owner) {
  auto* data = new std::weak_ptr<void>(std::move(owner));
  handedOver(data);  // with everything the owner set before
  return G->g_signal_connect_data(obj, sig, G_CALLBACK(cb), data,
                                  [](gpointer d, GClosure*) {
                                    takenOver(d);
                                    delete static_cast<std::weak_ptr<void>*>(d);
                                  },
                                  GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> ownerOf(gpointer d) {
  takenOver(d);
  auto owner = std::static_pointer_cast<T>(static_cast<std::weak_ptr<void>*>(d)->lock());
  handedOver(d);
  return owner;
}

struct Unref {
  void operator()(gpointer o) const { G->g_object_unref(o); }
};
// A reference of our own for the length of one call.
template <class T>
using Ref = std::unique_ptr<T, Unref>;

class GstChannel : public RtcChannel, public std::enable_shared_from_this<GstChannel> {
 public:
  explicit GstChannel(GstWebRTCDataChannel* ch) : ch_(ch) { G->g_object_ref(ch); }
  ~GstChannel() override { G->g_object_unref(ch_); }

  void hook() {
    auto me = shared_from_this();
    ids_.push_back(connect(ch_, "on-open", +[](GstWebRTCDataChannel*, gpointer d) {
      if (auto c = ownerOf<GstChannel>(d)) c->fireOpen();
    }, me));
    ids_.push_back(connect(ch_, "on-close", +[](GstWebRTCDataChannel*, gpointer d) {
      if (auto c = ownerOf<GstChannel>(d)) c->fire(&RtcChannel::Events::close);
    }, me));
    ids_.push_back(connect(ch_, "on-error", +[](GstWebRTCDataChannel*, GError*, gpointer d) {
      if (auto c = ownerOf<GstChannel>(d)) c->fire(&RtcChannel::Events::close);
    }, me));
    ids_.push_back(connect(ch_, "on-buffered-amount-low", +[](GstWebRTCDataChannel*, gpointer d) {
      if (auto c = ownerOf<GstChannel>(d)) c->fire(&RtcChannel::Events::low);
    }, me));
    ids_.push_back(connect(ch_, "on-message-data", +[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
      auto c = ownerOf<GstChannel>(d);
      if (!c || !b) return;
      gsize n = 0;
      auto p = static_cast<const char*>(G->g_bytes_get_data(b, &n));
      c->message(std::string_view(p ? p : "", n));
    }, me));
    ids_.push_back(connect(ch_, "on-message-string", +[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
      if (auto c = ownerOf<GstChannel>(d); c && s) c->message(s);
    }, me));
  }

  // Once: the events stay as they are until shut(), so an event calls them without a copy.
  void bind(Events e) override {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    G->g_object_get(ch_, "ready-state", &st, nullptr);  // before the lock: the library's own comes first
    bool openNow;
    {
      std::lock_guard lk(mu_);
      if (bound_) return;
      ev_ = std::move(e);
      bound_ = true;
      openNow = st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || sawOpen_;
    }
    if (openNow) fireOpen();
  }

  Status send(std::string_view msg) override {
    if (closed_) return Error("channel closed");
    GBytes* b = G->g_bytes_new(msg.data(), msg.size());
    GError* e = nullptr;
    bool ok = G->gst_webrtc_data_channel_send_data_full(ch_, b, &e);
    G->g_bytes_unref(b);
    if (ok) return {};
    std::string m = e && e->message ? e->message : "send failed";
    if (e) G->g_error_free(e);
    return Error(m);
  }

  uint64_t buffered() override {
    guint64 n = 0;
    G->g_object_get(ch_, "buffered-amount", &n, nullptr);
    return n;
  }

  void setLowMark(uint64_t bytes) override {
    G->g_object_set(ch_, "buffered-amount-low-threshold", guint64(bytes), nullptr);
  }

  // From the peer's close: no event begins after this returns, and with wait none still runs.
  void shut(bool wait = true) {
    if (!running_.close(wait)) return;
    closed_ = true;
    if (wait) {
      std::lock_guard lk(mu_);
      ev_ = {};
    }
    for (gulong id : ids_) G->g_signal_handler_disconnect(ch_, id);
    ids_.clear();
    G->gst_webrtc_data_channel_close(ch_);
    // The stream reset must leave before the pipeline stops, or the other side never hears it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      G->g_object_get(ch_, "ready-state", &st, nullptr);
      if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  bool bound() {
    std::lock_guard lk(mu_);
    return bound_;
  }
  void fireOpen() {
    Inside r(running_);
    {
      std::lock_guard lk(mu_);
      sawOpen_ = true;
      if (!r.in || !bound_ || opened_) return;
      opened_ = true;
    }
    if (ev_.open) ev_.open();
  }
  void fire(std::function<void()> Events::*which) {
    Inside r(running_);
    if (r.in && bound() && ev_.*which) (ev_.*which)();
  }
  void message(std::string_view m) {
    Inside r(running_);
    if (r.in && bound() && ev_.message) ev_.message(m);
  }

  GstWebRTCDataChannel* ch_;
  std::vector<gulong> ids_;
  std::mutex mu_;  // bound_, opened_, sawOpen_; ev_ until bound
  Events ev_;
  bool bound_ = false, opened_ = false, sawOpen_ = false;
  std::atomic<bool> closed_{false};
  EventGate running_;
};

const char* pcStateName(int s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

const char* iceStateName(int s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

// The ICE transport of GStreamer's nice backend: its stream follows the base object.
struct NiceTransportView {
  GstWebRTCICETransport parent;
  GstWebRTCICEStream* stream;
};

// The ICE agent's streams know their transports only by weak references, and the library
// walks those lists on the agent's own thread (when gathering ends, among others) in a way that
// reads freed memory once one of them has died; that thread runs until the agent is finalized,
// which may come after the pipeline's transports went. So every ICE transport of a stopped
// pipeline is kept, tied to the agent, and let go only by the agent's finalization, after its
// thread has ended. The handlers the pipeline's parts hooked on a transport's changes are taken
// off first, since the transport may now outlive those parts.
void holdTransports(GstElement* web, GstWebRTCICE* ice) {
  auto* held = new std::vector<gpointer>;
  auto keep = [&](GObject* dtls) {
    if (!dtls) return;
    GObject* t = nullptr;
    G->g_object_get(dtls, "transport", &t, nullptr);
    G->g_object_unref(dtls);
    if (!t) return;
    if (std::find(held->begin(), held->end(), t) != held->end()) return G->g_object_unref(t);
    G->g_signal_handlers_disconnect_matched(t, G_SIGNAL_MATCH_ID, G->g_signal_lookup("notify", G_TYPE_OBJECT), 0,
                                            nullptr, nullptr, nullptr);
    held->push_back(t);
  };
  GObject* sctp = nullptr;
  G->g_object_get(web, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GObject* dtls = nullptr;
    G->g_object_get(sctp, "transport", &dtls, nullptr);
    keep(dtls);
    G->g_object_unref(sctp);
  }
  GArray* all = nullptr;  // a remote description may have brought media sections
  G->g_signal_emit_by_name(web, "get-transceivers", &all);
  for (guint i = 0; all && i < all->len; i++)
    for (const char* side : {"sender", "receiver"}) {
      GObject *s = nullptr, *dtls = nullptr;
      G->g_object_get(g_array_index(all, GObject*, i), side, &s, nullptr);
      if (!s) continue;
      G->g_object_get(s, "transport", &dtls, nullptr);
      keep(dtls);
      G->g_object_unref(s);
    }
  if (all) G->g_array_unref(all);
  G->g_object_set_data_full(reinterpret_cast<GObject*>(ice), "quorlin-transports", held, [](gpointer d) {
    auto* list = static_cast<std::vector<gpointer>*>(d);
    for (gpointer t : *list) G->g_object_unref(t);
    delete list;
  });
}

// Every call takes its own reference to the element under the lock, so a close on another
// thread cannot free it under the call; the library's events run under an EventGate.
class GstPeer : public RtcPeer, public std::enable_shared_from_this<GstPeer> {
 public:
  // The last reference may go inside one of the peer's own events: no waiting for them here.
  ~GstPeer() override { teardown(false); }

  Status init(const RtcConfig& c, Events e) {
    {
      std::lock_guard lk(mu_);  // the events read ev_ on the library's threads
      ev_ = std::move(e);
    }
    pipe_ = G->gst_pipeline_new(nullptr);
    web_ = G->gst_element_factory_make("webrtcbin", nullptr);
    if (!pipe_ || !web_) return Error("mesh: webrtcbin is not installed (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
    G->gst_bin_add(GST_BIN_CAST(pipe_), web_);
    G->g_object_set(web_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    bool stun = false;
    for (auto& s : c.servers)
      for (auto& u : s.urls) {
        std::string uri = gstURI(u, s.username, s.credential);
        if (uri.empty()) {
          if (u.rfind("turns:", 0) == 0) {
            static std::once_flag told;
            std::call_once(told, [] {
              logf("mesh: turns: servers are left out: the WebRTC library would reach them without TLS");
            });
          }
          continue;
        }
        if (uri.rfind("stun://", 0) == 0) {
          if (!stun) G->g_object_set(web_, "stun-server", uri.c_str(), nullptr);  // one per agent
          stun = true;
        } else {
          gboolean ok = FALSE;
          G->g_signal_emit_by_name(web_, "add-turn-server", uri.c_str(), &ok);
        }
      }
    if (c.relayOnly) G->g_object_set(web_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    G->g_object_get(web_, "ice-agent", &ice_, nullptr);
    if (ice_) {
      for (auto& a : c.addresses) {
        gboolean ok = FALSE;
        G->g_signal_emit_by_name(ice_, "add-local-ip-address", a.c_str(), &ok);
      }
      GObject* agent = nullptr;
      if (hasProp(ice_, "agent")) G->g_object_get(ice_, "agent", &agent, nullptr);
      if (agent) {
        // The same timer paces the connectivity checks, so it must outlast a peer that is slow
        // to answer on a busy machine: six retransmissions give a check about 10 s, where three
        // gave it one. A dead STUN server cannot hold the offer past the gathering cap anyway.
        if (hasProp(agent, "stun-initial-timeout")) G->g_object_set(agent, "stun-initial-timeout", 200u, nullptr);
        if (hasProp(agent, "stun-max-retransmissions"))
          G->g_object_set(agent, "stun-max-retransmissions", 6u, nullptr);
        if (hasProp(agent, "upnp")) G->g_object_set(agent, "upnp", FALSE, nullptr);
        if (hasProp(agent, "keepalive-conncheck")) G->g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        G->g_object_unref(agent);
      }
    }
    auto me = shared_from_this();
    ids_.push_back(connect(web_, "notify::ice-gathering-state", +[](GstElement* w, GParamSpec*, gpointer d) {
      auto p = ownerOf<GstPeer>(d);
      if (!p) return;
      GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
      G->g_object_get(w, "ice-gathering-state", &s, nullptr);
      if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        std::lock_guard lk(p->mu_);
        p->gathered_ = true;
        p->cv_.notify_all();
      }
    }, me));
    ids_.push_back(connect(web_, "notify::connection-state", +[](GstElement* w, GParamSpec*, gpointer d) {
      auto p = ownerOf<GstPeer>(d);
      if (!p) return;
      Inside r(p->running_);
      if (!r.in) return;
      int s = 0;
      G->g_object_get(w, "connection-state", &s, nullptr);
      if (p->ev_.pcState) p->ev_.pcState(pcStateName(s));
    }, me));
    ids_.push_back(connect(web_, "notify::ice-connection-state", +[](GstElement* w, GParamSpec*, gpointer d) {
      auto p = ownerOf<GstPeer>(d);
      if (!p) return;
      Inside r(p->running_);
      if (!r.in) return;
      int s = 0;
      G->g_object_get(w, "ice-connection-state", &s, nullptr);
      if (p->ev_.iceState) p->ev_.iceState(iceStateName(s));
    }, me));
    ids_.push_back(connect(web_, "on-data-channel", +[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
      auto p = ownerOf<GstPeer>(d);
      if (!p || !ch) return;
      Inside r(p->running_);
      if (!r.in) return;
      auto c = p->wrap(ch);
      if (c && p->ev_.channel) p->ev_.channel(c);
    }, me));
    if (G->gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return Error("mesh: the WebRTC pipeline did not start");
    return {};
  }

  Result<std::shared_ptr<RtcChannel>> createChannel(const std::string& label) override {
    auto web = held();
    if (!web) return Error("the link is closed");
    GstWebRTCDataChannel* ch = nullptr;
    G->g_signal_emit_by_name(web.get(), "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) return Error("could not create the data channel");
    auto c = wrap(ch);
    G->g_object_unref(ch);
    if (!c) return Error("the link is closed");
    return std::shared_ptr<RtcChannel>(c);
  }

  Status createOffer() override { return describe("create-offer", "offer"); }
  Status createAnswer() override { return describe("create-answer", "answer"); }

  Status setRemote(const std::string& type, const std::string& sdp) override {
    if (sdp.rfind("v=0", 0) != 0) return Error("not a session description");
    auto web = held();
    if (!web) return Error("the link is closed");
    GstSDPMessage* msg = nullptr;
    G->gst_sdp_message_new(&msg);
    if (G->gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), guint(sdp.size()), msg) !=
        GST_SDP_OK) {
      G->gst_sdp_message_free(msg);
      return Error("malformed session description");
    }
    auto* desc = G->gst_webrtc_session_description_new(
        type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    Promise pr;
    G->g_signal_emit_by_name(web.get(), "set-remote-description", desc, pr.get());
    auto r = pr.wait("set-remote-description");
    G->gst_webrtc_session_description_free(desc);
    if (!r) return r.error();
    return {};
  }

  Status addCandidate(const IceCandidate& c) override {
    auto web = held();
    if (!web) return Error("the link is closed");
    G->g_signal_emit_by_name(web.get(), "add-ice-candidate", guint(c.sdpMLineIndex), c.candidate.c_str());
    return {};
  }

  std::string localSDP(Duration cap) override {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, cap, [&] { return gathered_ || closed_; });
    }
    auto web = held();
    if (!web) return {};
    GstWebRTCSessionDescription* desc = nullptr;
    G->g_object_get(web.get(), "local-description", &desc, nullptr);
    if (!desc) return {};
    std::string text = desc->sdp ? takeText(G->gst_sdp_message_as_text(desc->sdp)) : "";
    G->gst_webrtc_session_description_free(desc);
    return text;
  }

  std::optional<RtcPair> selectedPair() override {
    auto web = held();
    auto ice = heldIce();
    if (!web || !ice) return std::nullopt;
    GObject *sctp = nullptr, *dtls = nullptr, *icet = nullptr;
    G->g_object_get(web.get(), "sctp-transport", &sctp, nullptr);
    if (sctp) G->g_object_get(sctp, "transport", &dtls, nullptr);
    if (dtls) G->g_object_get(dtls, "transport", &icet, nullptr);
    std::optional<RtcPair> out;
    if (icet) {
      GstWebRTCICEStream* stream = nullptr;
      bool owned = hasProp(icet, "stream");
      if (owned) G->g_object_get(icet, "stream", &stream, nullptr);
      else stream = reinterpret_cast<NiceTransportView*>(icet)->stream;
      GstWebRTCICECandidateStats *l = nullptr, *r = nullptr;
      if (stream && G->gst_webrtc_ice_get_selected_pair(ice.get(), stream, &l, &r) && l && r) {
        auto addr = [](GstWebRTCICECandidateStats* s) {
          std::string ip = s->ipaddr ? s->ipaddr : "";
          if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
          return ip + ":" + std::to_string(s->port);
        };
        out = RtcPair{l->type ? l->type : "", addr(l), r->type ? r->type : "", addr(r)};
      }
      if (l) G->gst_webrtc_ice_candidate_stats_free(l);
      if (r) G->gst_webrtc_ice_candidate_stats_free(r);
      if (owned && stream) G->g_object_unref(stream);
      G->g_object_unref(icet);
    }
    if (dtls) G->g_object_unref(dtls);
    if (sctp) G->g_object_unref(sctp);
    return out;
  }

  void widenBuffers() override {
    auto web = held();
    auto ice = heldIce();
    if (!web || !ice) return;
    // libnice keeps its sockets to itself; its one call that hands one out is found in the
    // copy the plugin loaded.
    static const auto fns = []() -> std::pair<void* (*)(gpointer, guint, guint), int (*)(gpointer)> {
      void* nice = ::dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
      void* gio = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
      if (!nice || !gio) return {nullptr, nullptr};
      return {reinterpret_cast<void* (*)(gpointer, guint, guint)>(::dlsym(nice, "nice_agent_get_selected_socket")),
              reinterpret_cast<int (*)(gpointer)>(::dlsym(gio, "g_socket_get_fd"))};
    }();
    if (!fns.first || !fns.second || !hasProp(ice.get(), "agent")) return;
    GObject *sctp = nullptr, *dtls = nullptr, *icet = nullptr, *agent = nullptr;
    G->g_object_get(web.get(), "sctp-transport", &sctp, nullptr);
    if (sctp) G->g_object_get(sctp, "transport", &dtls, nullptr);
    if (dtls) G->g_object_get(dtls, "transport", &icet, nullptr);
    G->g_object_get(ice.get(), "agent", &agent, nullptr);
    if (icet && agent) {
      GstWebRTCICEStream* stream = nullptr;
      bool owned = hasProp(icet, "stream");
      if (owned) G->g_object_get(icet, "stream", &stream, nullptr);
      else stream = reinterpret_cast<NiceTransportView*>(icet)->stream;
      guint id = 0;
      if (stream && hasProp(stream, "stream-id")) G->g_object_get(stream, "stream-id", &id, nullptr);
      if (gpointer sock = id ? fns.first(agent, id, 1) : nullptr) {
        // The kernel's default holds a few milliseconds of a link's packets: a receiving thread
        // that is not scheduled for longer on a busy machine loses packets, and each loss halves
        // the association's window. The amount is a ceiling, not memory taken up front; the
        // system's maximum caps it for an unprivileged process.
        int fd = fns.second(sock);
        int want = 4 << 20;
        if (fd >= 0) {
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
          ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
        }
        G->g_object_unref(sock);
      }
      if (owned && stream) G->g_object_unref(stream);
    }
    if (agent) G->g_object_unref(agent);
    if (icet) G->g_object_unref(icet);
    if (dtls) G->g_object_unref(dtls);
    if (sctp) G->g_object_unref(sctp);
  }

  std::string pcState() override {
    auto web = held();
    if (!web) return "closed";
    int s = 0;
    G->g_object_get(web.get(), "connection-state", &s, nullptr);
    return pcStateName(s);
  }

  // Returns once no event of the peer or its channels runs and none can begin: then the
  // handlers go, the pipeline stops, and calls still under way keep their own references.
  void close() override { teardown(true); }

 private:
  void teardown(bool wait) {
    GstElement *pipe = nullptr, *web = nullptr;
    GstWebRTCICE* ice = nullptr;
    std::vector<gulong> ids;
    std::vector<std::shared_ptr<GstChannel>> chans;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
      std::swap(pipe, pipe_);
      std::swap(web, web_);
      std::swap(ice, ice_);
      ids.swap(ids_);
    }
    running_.close(wait);
    {
      std::lock_guard lk(mu_);  // a channel wrapped meanwhile saw closed_ and shut itself
      chans.swap(chans_);
    }
    for (auto& c : chans) c->shut(wait);  // the other side hears the close at once
    if (web)
      for (gulong id : ids) G->g_signal_handler_disconnect(web, id);
    // A send stuck in the association (its other end gone) holds a stream lock that stopping
    // the pipeline waits for: flushing lets it go first.
    if (web) G->gst_element_send_event(web, G->gst_event_new_flush_start());
    if (pipe) G->gst_element_set_state(pipe, GST_STATE_NULL);  // its thread gone: no transport is made now
    if (web && ice) holdTransports(web, ice);
    // The pipeline's reference to the agent is then the last one, mostly: the agent's thread
    // ends before the pipeline's transports go.
    if (ice) G->gst_object_unref(ice);
    if (pipe) G->gst_object_unref(pipe);
    else if (web) G->gst_object_unref(web);
  }

  Ref<GstElement> held() {
    std::lock_guard lk(mu_);
    if (closed_ || !web_) return nullptr;
    G->g_object_ref(web_);
    return Ref<GstElement>(web_);
  }
  Ref<GstWebRTCICE> heldIce() {
    std::lock_guard lk(mu_);
    if (closed_ || !ice_) return nullptr;
    G->g_object_ref(ice_);
    return Ref<GstWebRTCICE>(ice_);
  }

  Status describe(const char* action, const char* field) {
    auto web = held();
    if (!web) return Error("the link is closed");
    Promise made;
    G->g_signal_emit_by_name(web.get(), action, nullptr, made.get());
    auto r = made.wait(action);
    if (!r) return r.error();
    GstWebRTCSessionDescription* desc = nullptr;
    if (!*r || !G->gst_structure_get(const_cast<GstStructure*>(*r), field,
                                     G->gst_webrtc_session_description_get_type(), &desc, nullptr) || !desc)
      return Error(std::string(action) + ": no description");
    Promise set;
    G->g_signal_emit_by_name(web.get(), "set-local-description", desc, set.get());
    auto s = set.wait("set-local-description");
    G->gst_webrtc_session_description_free(desc);
    if (!s) return s.error();
    return {};
  }

  std::shared_ptr<GstChannel> wrap(GstWebRTCDataChannel* ch) {
    auto c = std::make_shared<GstChannel>(ch);
    c->hook();
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        chans_.push_back(c);
        return c;
      }
    }
    c->shut();
    return nullptr;
  }

  Events ev_;  // set before any event can come, never changed after
  std::mutex mu_;  // below
  GstElement *pipe_ = nullptr, *web_ = nullptr;
  GstWebRTCICE* ice_ = nullptr;
  std::vector<gulong> ids_;
  std::condition_variable cv_;
  bool gathered_ = false, closed_ = false;
  std::vector<std::shared_ptr<GstChannel>> chans_;
  EventGate running_;
};

class GstStack : public RtcStack {
 public:
  Result<std::shared_ptr<RtcPeer>> newPeer(const RtcConfig& c, RtcPeer::Events e) override {
    auto p = std::make_shared<GstPeer>();
    if (auto st = p->init(c, std::move(e)); !st.ok()) {
      p->close();
      return st.error();
    }
    return std::shared_ptr<RtcPeer>(p);
  }
};

}  // namespace

Result<std::shared_ptr<RtcStack>> gstStack() {
  std::string err;
  const Gst* lib = gstLib(err);
  if (!lib) return Error(err);
  static const bool set = (G = lib, true);  // once: callbacks on other threads read it
  (void)set;
  return std::shared_ptr<RtcStack>(std::make_shared<GstStack>());
}

}  // namespace q
