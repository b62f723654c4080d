// The UI thread's loop: posted messages and tasks, timers, input, painting.
#include "platform/ui_kit/kit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ui_kit/kit_internal.h"

namespace ui {
namespace {

// One entry of the UI thread's queue. Messages use handle, msg and payload; kClose uses handle and
// code; kActivate uses only handle; kTask uses only task, and its handle is never checked.
struct QueueItem {
  enum Kind { kMessage, kClose, kActivate, kTask } kind = kMessage;
  WindowHandle handle = 0;
  unsigned msg = 0;
  int code = 0;
  Payload payload;
  std::function<void()> task;
  std::int64_t posted_ns = 0;  // messages: when posted (steady clock), for the post-to-paint figure
};

// Period and due are in NowMs milliseconds. Among timers with the same due time, the smaller seq
// fires first; seq is renewed on each fire, so a timer that just fired goes behind its equals.
struct Timer {
  Window* window;
  Control* control;
  unsigned id;
  std::int64_t period;
  std::int64_t due;
  std::uint64_t seq;
};

// The kit's shared state. wake_pending keeps at most one wake event waiting in SDL's queue.
// own_wait means the loop sleeps on cv instead of SDL. next_id feeds the low word of window
// handles.
struct Kit {
  std::mutex mu;  // guards live and queue
  std::condition_variable cv;
  std::unordered_map<WindowHandle, Window*> live;
  std::deque<QueueItem> queue;
  std::atomic<bool> wake_pending{false};
  std::atomic<bool> initialized{false};
  std::atomic<bool> own_wait{false};
  std::atomic<std::uint32_t> wake_event{0};
  std::thread::id ui_thread;
  std::string init_error;
  std::uint32_t next_id = 0;

  // UI thread only.
  std::vector<Timer> timers;
  std::uint64_t timer_seq = 0;
  // Windows inside RunModal, innermost last.
  std::vector<Window*> modal;

  // When set, NowMs returns fake_now, which moves only through AdvanceClock.
  std::atomic<bool> fake_clock{false};
  std::atomic<std::int64_t> fake_now{0};
};

// Allocated once and never freed, so the state stays usable even during static destruction at
// exit.
Kit& KitState() {
  static Kit* kit = new Kit;
  return *kit;
}

// Per-thread result for LastError: 0 on success, ESRCH for a window that is not live, EINVAL for a
// payload sent to another process, or the remote post's error.
thread_local int t_last_error = 0;

std::int64_t RealNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wakes the UI thread from either kind of wait. The condition variable covers own_wait, and
// otherwise one SDL user event is pushed. exchange(true) lets only the first wake since the last
// handled wake event push one. Before Initialize, only the condition variable is notified.
void Wake() {
  Kit& k = KitState();
  k.cv.notify_all();
  if (k.initialized && !k.own_wait && !k.wake_pending.exchange(true)) {
    SDL_Event e{};
    e.type = k.wake_event;
    SDL_PushEvent(&e);
  }
}

// Tasks are always accepted. Other kinds need a live handle; the check and the push share one
// lock, so UnregisterWindow cannot slip between them. Wake runs after the lock is released.
bool Enqueue(QueueItem item) {
  Kit& k = KitState();
  {
    std::lock_guard lock(k.mu);
    if (item.kind != QueueItem::kTask && !k.live.count(item.handle)) {
      t_last_error = ESRCH;
      return false;  // the payload dies with `item`
    }
    k.queue.push_back(std::move(item));
  }
  t_last_error = 0;
  Wake();
  return true;
}

// Copy taken under the lock, in hash-map order, so callers iterate without holding mu while
// handlers run.
std::vector<Window*> LiveWindows() {
  Kit& k = KitState();
  std::lock_guard lock(k.mu);
  std::vector<Window*> out;
  for (auto& [h, w] : k.live) out.push_back(w);
  return out;
}

// Linear scan from an SDL window id to its window; nullptr when no live window with a native part
// has that id.
Window* BySdlId(std::uint32_t id) {
  for (Window* w : LiveWindows())
    if (w->native() && w->native()->sdl_id == id) return w;
  return nullptr;
}

// The budget is the queue length at entry, so items posted by handlers during this round wait for
// the next one, and a self-reposting task cannot starve timers, input and painting. The lock is
// dropped while each item runs so handlers can post.
void ProcessQueue() {
  Kit& k = KitState();
  size_t budget;
  {
    std::lock_guard lock(k.mu);
    budget = k.queue.size();
  }
  while (budget-- > 0) {
    QueueItem item;
    Window* target = nullptr;
    {
      std::lock_guard lock(k.mu);
      // Items may have been removed since the budget was read (for example by UnregisterWindow);
      // stop then.
      if (k.queue.empty()) return;
      item = std::move(k.queue.front());
      k.queue.pop_front();
      auto it = k.live.find(item.handle);
      if (it != k.live.end()) target = it->second;
    }
    switch (item.kind) {
      case QueueItem::kTask:
        if (item.task) item.task();
        break;
      case QueueItem::kMessage:
        if (target) {
          target->HandleCustomMessage(item.msg, item.payload);
          KitAccess::MessageHandled(target, item.posted_ns);
        }
        break;
      case QueueItem::kClose:
        if (target) KitAccess::ProcessClose(target, item.code);
        break;
      case QueueItem::kActivate:
        if (target) {
          target->ShowWindow(true);
          target->BringToFront();
        }
        break;
    }
  }
}

// Fires the earliest timer due at or before `now`; false when none is due.
bool FireOneTimer(std::int64_t now) {
  // Values are copied before SendNotify because the handler may set or kill timers, which can
  // reallocate the vector under `next`. With the real clock, a period of 100, a due time of 1000
  // and now at 1350 give a due time of 1100, which is already past, so it becomes 1450: one
  // notification instead of four. The fake clock fires every period.
  Kit& k = KitState();
  Timer* next = nullptr;
  for (Timer& t : k.timers)
    if (t.due <= now && (!next || t.due < next->due || (t.due == next->due && t.seq < next->seq))) next = &t;
  if (!next) return false;
  Window* window = next->window;
  Control* control = next->control;
  unsigned id = next->id;
  next->due += next->period;
  if (!k.fake_clock && next->due <= now) next->due = now + next->period;  // missed periods coalesce
  next->seq = ++k.timer_seq;
  window->SendNotify(control, kNotifyTimer, id);
  return true;
}

void FireDueTimers() {
  std::int64_t now = NowMs();
  // `now` is fixed for the pass; a zero period keeps a timer due forever, so the guard caps one
  // pass at 10000 fires.
  for (int guard = 0; guard < 10000 && FireOneTimer(now); ++guard) {
  }
}

void HandleEvent(const SDL_Event& e) {
  Kit& k = KitState();
  // A wake event only clears the flag so the next Wake can push again; the posted work runs in
  // ProcessQueue.
  if (e.type == k.wake_event) {
    k.wake_pending = false;
    return;
  }
  switch (e.type) {
    case SDL_WINDOWEVENT: {
      Window* w = BySdlId(e.window.windowID);
      if (!w) return;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          // While a modal window is open, a desktop close is honoured only for the innermost one;
          // close requests for other windows are dropped.
          if (w == internal::InputOwner() || internal::InputOwner() == nullptr) w->Close(kCloseCodeSystem);
          break;
        case SDL_WINDOWEVENT_LEAVE:
          KitAccess::Leave(w);
          break;
        default:
          // Any other window event (exposure, resize and the like) just schedules a repaint.
          KitAccess::Invalidate(w);
          break;
      }
      break;
    }
    case SDL_MOUSEMOTION:
      if (Window* w = BySdlId(e.motion.windowID)) KitAccess::Mouse(w, internal::kMouseMove, e.motion.x, e.motion.y);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      // Only the left button is forwarded.
      if (e.button.button != SDL_BUTTON_LEFT) break;
      if (Window* w = BySdlId(e.button.windowID))
        KitAccess::Mouse(w, e.type == SDL_MOUSEBUTTONDOWN ? internal::kMouseDown : internal::kMouseUp, e.button.x,
                         e.button.y);
      break;
    default:
      break;
  }
}

void PaintDirty() {
  for (Window* w : LiveWindows())
    if (w->IsWindowVisible() && KitAccess::PaintDirty(w)) KitAccess::Paint(w);
}

// One round of the loop; with `wait`, sleeps until something is due first, unless `done`
// already holds.
void RunOnce(bool wait, const std::function<bool()>& done = nullptr) {
  // Each round runs the queue, then timers, then SDL input, then painting, so one paint covers
  // everything the round changed. The wait timeout is the nearest timer's remaining time, or 0 if
  // one is overdue: timers due in 30 and 250 ms give 30. It stays -1, meaning no limit, when there
  // are no timers or the clock is fake, because fake timers fire only through AdvanceClock.
  Kit& k = KitState();
  ProcessQueue();
  FireDueTimers();
  SDL_Event e;
  while (SDL_PollEvent(&e)) HandleEvent(e);
  PaintDirty();
  if (!wait || (done && done())) return;

  std::int64_t timeout = -1;
  if (!k.fake_clock) {
    std::int64_t now = NowMs();
    for (const Timer& t : k.timers) {
      std::int64_t left = std::max<std::int64_t>(0, t.due - now);
      if (timeout < 0 || left < timeout) timeout = left;
    }
  }
  // Sleeps until an item is queued or the timeout passes; Wake's notify_all ends it.
  if (k.own_wait) {
    std::unique_lock lock(k.mu);
    auto ready = [&] { return !k.queue.empty(); };
    if (timeout < 0) k.cv.wait(lock, ready);
    else k.cv.wait_for(lock, std::chrono::milliseconds(timeout), ready);
  } else {
    {
      std::lock_guard lock(k.mu);
      // Work queued during this round is run at once instead of sleeping first.
      if (!k.queue.empty()) return;
    }
    // Clamped to fit SDL's int argument (1 << 30 ms is about 12 days).
    int ms = timeout < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeout, 1 << 30));
    // The event that ended the wait is handled here; it is not polled again.
    if (ms < 0 ? SDL_WaitEvent(&e) : SDL_WaitEventTimeout(&e, ms)) HandleEvent(e);
  }
}

}  // namespace

// ---- public ----

bool Initialize(const KitOptions& options) {
  Kit& k = KitState();
  // A repeat call succeeds only on the thread that initialized. Each failure below sets init_error
  // and shuts down whatever had already started.
  if (k.initialized) return IsUiThread();
  std::string missing;
  if (!internal::LoadSdl(&missing)) {
    k.init_error = "no video: " + missing;
    return false;
  }
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  // Draw into the native framebuffer: a GL-backed one costs a GL start-up per window.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    k.init_error = std::string("no video: ") + SDL_GetError();
    return false;
  }
  // An offscreen or dummy driver that SDL picked on its own means there is no real display. One
  // asked for through SDL_VIDEODRIVER is accepted.
  if (options.require_display) {
    const char* current = SDL_GetCurrentVideoDriver();
    const std::string_view used = current ? current : "";
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    if ((used == "offscreen" || used == "dummy") && (!asked || !*asked)) {
      k.init_error = "no display (only the " + std::string(used) + " video driver)";
      SDL_Quit();
      return false;
    }
  }
  if (TTF_Init() != 0) {
    k.init_error = std::string("no font engine: ") + TTF_GetError();
    SDL_Quit();
    return false;
  }
  IMG_Init(IMG_INIT_PNG);
  if (!internal::LoadFontFile(options.font_file.string(), &k.init_error)) {
    TTF_Quit();
    SDL_Quit();
    return false;
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  std::string_view d = driver ? driver : "";
  // Drivers without input of their own: wait on our queue instead of polling SDL.
  k.own_wait = d == "offscreen" || d == "dummy";
  // Event type that Wake pushes and HandleEvent recognises.
  k.wake_event = SDL_RegisterEvents(1);
  k.ui_thread = std::this_thread::get_id();
  std::random_device rd;
  // Masking to 0x7FFF0000 starts the counter at a random multiple of 65536 below 2^31, so handle
  // low words differ from run to run.
  k.next_id = rd() & 0x7FFF0000u;
  k.initialized = true;
  return true;
}

bool LoadLibraries() { return internal::LoadSdl(nullptr); }

const std::string& InitializeError() { return KitState().init_error; }

std::string VideoDriver() {
  if (!KitState().initialized) return {};
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver ? driver : "";
}

bool IsInitialized() { return KitState().initialized; }

bool IsUiThread() { return KitState().initialized && std::this_thread::get_id() == KitState().ui_thread; }

// UI thread only. Windows are destroyed while the kit is still live. Queue, timers, images and
// fonts go next, then the libraries. Clearing initialized first stops Wake from pushing SDL
// events.
void Shutdown() {
  Kit& k = KitState();
  if (!k.initialized || !IsUiThread()) return;
  for (Window* w : LiveWindows()) KitAccess::Destroy(w);
  internal::StopRemoteListener();
  {
    std::lock_guard lock(k.mu);
    k.queue.clear();
  }
  k.timers.clear();
  k.modal.clear();
  internal::UnloadImages();
  internal::UnloadFonts();
  k.initialized = false;
  IMG_Quit();
  TTF_Quit();
  SDL_Quit();
}

bool PostMessage(WindowHandle window, unsigned msg, Payload payload) {
  if (window == 0) {
    t_last_error = ESRCH;
    return false;
  }
  // The upper 32 bits of a handle hold the owning process id (see RegisterWindow). Handles of
  // other processes go through RemotePost and carry no payload.
  if ((window >> 32) != internal::CurrentPid()) {
    if (!payload.empty()) {
      t_last_error = EINVAL;  // a payload cannot cross processes
      return false;
    }
    int error = 0;
    bool ok = internal::RemotePost(window, msg, &error);
    t_last_error = error;
    return ok;
  }
  // A local kWmClose becomes a close item with kCloseCodeSystem rather than a message to
  // HandleCustomMessage.
  if (msg == kWmClose) return internal::EnqueueClose(window, kCloseCodeSystem);
  QueueItem item;
  item.kind = QueueItem::kMessage;
  item.handle = window;
  item.msg = msg;
  item.payload = std::move(payload);
  item.posted_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
  return Enqueue(std::move(item));
}

Window* WindowFromHandle(WindowHandle handle) { return internal::LocalWindow(handle); }

int LastError() { return t_last_error; }

bool PreloadImage(std::wstring_view image) {
  if (!KitState().initialized) return false;
  return internal::LoadImage(image) != nullptr;
}

// Always queued, whether or not the loop is running yet; it runs on the UI thread in order with
// messages.
void PostTask(std::function<void()> task) {
  QueueItem item;
  item.kind = QueueItem::kTask;
  item.task = std::move(task);
  Enqueue(std::move(item));
}

// Never sleeps: at most 8 rounds, ending early once a round leaves the queue empty. Timers that
// are not yet due are not waited for.
void RunUntilIdle() {
  if (!IsUiThread()) return;
  // A few rounds: handlers may post more work for the next round.
  for (int i = 0; i < 8; ++i) {
    RunOnce(false);
    std::lock_guard lock(KitState().mu);
    if (KitState().queue.empty()) break;
  }
}

// `done` is checked before each round and again inside RunOnce before sleeping. It is also used
// from handlers, as in the folder picker.
void RunLoopUntil(const std::function<bool()>& done) {
  if (!IsUiThread()) return;
  while (!done()) RunOnce(true, done);
}

std::int64_t NowMs() { return KitState().fake_clock ? KitState().fake_now.load() : RealNowMs(); }

// `before` is read before the switch. For example, real time 5,000,000 with a timer due at
// 5,000,200: switching to fake sets the clock to 1,000,000, the shift is -4,000,000, and the timer
// moves to 1,000,200, still 200 ms away. Timers are shifted only on the UI thread.
void UseFakeClock(bool fake) {
  Kit& k = KitState();
  if (fake && !k.fake_clock) k.fake_now = 1000000;
  std::int64_t before = NowMs();
  k.fake_clock = fake;
  // Keep pending timers on the same distance from the new clock.
  std::int64_t shift = NowMs() - before;
  if (IsUiThread())
    for (Timer& t : k.timers) t.due += shift;
}

// From another thread this reposts itself to the UI thread and returns before anything fires.
// Timers fire in due order, and the clock stands at each due time while its handler runs. From
// 1000 with a delta of 250 and a timer of period 100 due at 1100, it fires at 1100 and 1200 and
// the clock ends at 1250. The max keeps an overdue timer from moving the clock back.
void AdvanceClock(std::chrono::milliseconds delta) {
  Kit& k = KitState();
  if (!k.fake_clock) return;
  if (!IsUiThread()) {
    PostTask([delta] { AdvanceClock(delta); });
    return;
  }
  const std::int64_t target = k.fake_now + delta.count();
  while (true) {
    const Timer* next = nullptr;
    for (const Timer& t : k.timers)
      if (t.due <= target && (!next || t.due < next->due)) next = &t;
    if (!next) break;
    k.fake_now = std::max<std::int64_t>(k.fake_now, next->due);
    FireOneTimer(k.fake_now);
  }
  k.fake_now = target;
}

// ---- internal ----

namespace internal {

// Not cached: a forked child must not take its parent's windows for its own.
std::uint32_t CurrentPid() { return static_cast<std::uint32_t>(::getpid()); }

// Handle = pid << 32 | counter. The loop skips handles that are still live and a zero low word
// after the counter wraps. For pid 4242 and next_id 0x12340000, the handle is (4242 << 32) |
// 0x12340001.
WindowHandle RegisterWindow(Window* window, const std::string& class_name) {
  Kit& k = KitState();
  WindowHandle handle;
  {
    std::lock_guard lock(k.mu);
    do {
      handle = (WindowHandle(CurrentPid()) << 32) | ++k.next_id;
    } while (k.live.count(handle) || (handle & 0xFFFFFFFFu) == 0);
    k.live[handle] = window;
  }
  if (!class_name.empty()) RegisterClassName(handle, class_name);
  return handle;
}

// Removes the handle from live and drops its queued messages, closes and activations; tasks stay.
// Dropped items are destroyed after unlocking, so payload destructors never run under mu.
void UnregisterWindow(Window* window) {
  Kit& k = KitState();
  const WindowHandle handle = window->handle();
  std::vector<QueueItem> dropped;  // freed outside the lock
  {
    std::lock_guard lock(k.mu);
    k.live.erase(handle);
    for (auto it = k.queue.begin(); it != k.queue.end();) {
      if (it->kind != QueueItem::kTask && it->handle == handle) {
        dropped.push_back(std::move(*it));
        it = k.queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::erase_if(k.timers, [&](const Timer& t) { return t.window == window; });
  if (window->native() && !window->native()->class_name.empty()) UnregisterClassName(handle);
}

bool EnqueueClose(WindowHandle handle, int code) {
  QueueItem item;
  item.kind = QueueItem::kClose;
  item.handle = handle;
  item.code = code;
  return Enqueue(std::move(item));
}

void DeliverActivate(WindowHandle handle) {
  QueueItem item;
  item.kind = QueueItem::kActivate;
  item.handle = handle;
  Enqueue(std::move(item));
}

// Runs a nested loop until the window closes. The owner is disabled by a counted +1, so nested
// modals and folder pickers stack. It is re-enabled only if its handle still maps to the same
// window after the loop.
void RunModal(Window* window) {
  Kit& k = KitState();
  k.modal.push_back(window);
  const WindowHandle owner_handle = KitAccess::Parent(window);
  Window* owner = LocalWindow(owner_handle);
  if (owner) {
    KitAccess::SetDisabled(owner, +1);
    // Desktops keep the dialog above its owner.
    if (owner->native() && window->native()) SDL_SetWindowModalFor(window->native()->window, owner->native()->window);
  }
  const std::function<bool()> closed = [window] { return window->IsClosed(); };
  while (!closed()) RunOnce(true, closed);
  std::erase(k.modal, window);
  if (owner && LocalWindow(owner_handle) == owner) {
    KitAccess::SetDisabled(owner, -1);
    KitAccess::Invalidate(owner);
  }
}

// Innermost modal window not yet closed. Closed ones stay on the stack until their RunModal loop
// notices.
Window* InputOwner() {
  Kit& k = KitState();
  for (auto it = k.modal.rbegin(); it != k.modal.rend(); ++it)
    if (!(*it)->IsClosed()) return *it;
  return nullptr;
}

// Only windows of this process; nullptr for other processes' handles or unregistered ones.
Window* LocalWindow(WindowHandle handle) {
  Kit& k = KitState();
  std::lock_guard lock(k.mu);
  auto it = k.live.find(handle);
  return it == k.live.end() ? nullptr : it->second;
}

// Keyed by (window, control, id). Setting it again restarts it from now with the new period and
// keeps its seq: a period of 500 at 2000 gives a due time of 2500. Calls from other threads return
// false.
bool SetTimer(Window* window, Control* control, unsigned id, unsigned period_ms) {
  Kit& k = KitState();
  if (!IsUiThread()) return false;
  const std::int64_t due = NowMs() + period_ms;
  for (Timer& t : k.timers) {
    if (t.window == window && t.control == control && t.id == id) {
      t.period = period_ms;
      t.due = due;
      return true;
    }
  }
  k.timers.push_back(Timer{window, control, id, period_ms, due, ++k.timer_seq});
  return true;
}

// True only when a matching timer was removed.
bool KillTimer(Window* window, Control* control, unsigned id) {
  if (!IsUiThread()) return false;
  return std::erase_if(KitState().timers, [&](const Timer& t) {
           return t.window == window && t.control == control && t.id == id;
         }) > 0;
}

// Removes every timer id the control has on that window.
void KillTimers(Window* window, Control* control) {
  if (!IsUiThread()) return;
  std::erase_if(KitState().timers, [&](const Timer& t) { return t.window == window && t.control == control; });
}

}  // namespace internal
}  // namespace ui
