// Preloaded into the shell by the GUI test: the first session-bus fetch that the AppIndicator
// library makes answers 300 ms late. Its StatusNotifier watcher lookup then wins the race
// against it, as it sometimes does on a busy machine, deterministically.
#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <cstring>

namespace {

struct Held {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

gboolean deliver(gpointer p) {
  auto* held = static_cast<Held*>(p);
  held->callback(held->source, held->result, held->data);
  g_object_unref(held->result);
  delete held;
  return G_SOURCE_REMOVE;
}

void hold(GObject* source, GAsyncResult* result, gpointer p) {
  auto* held = static_cast<Held*>(p);
  held->source = source;
  held->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(300, deliver, held);
}

bool called_from_appindicator(void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "appindicator");
}

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  using Fn = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "g_bus_get"));
  static std::atomic<bool> delayed{false};
  if (called_from_appindicator(__builtin_return_address(0)) && !delayed.exchange(true)) {
    real(bus_type, cancellable, hold, new Held{callback, user_data});
    return;
  }
  real(bus_type, cancellable, callback, user_data);
}
