// Looks at the desktop's link handling from a fresh process, as another program would: GIO
// reads the XDG folders once per process, so the tests ask this one after each change.
//   facilities_probe default <scheme>   prints the desktop file id of the scheme's handler
//   facilities_probe launch <uri>       hands the address to its handler
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "default") == 0) {
    g_autoptr(GAppInfo) info = g_app_info_get_default_for_uri_scheme(argv[2]);
    const char* id = info ? g_app_info_get_id(info) : nullptr;
    std::printf("%s\n", id ? id : "none");
    return 0;
  }
  if (std::strcmp(argv[1], "launch") == 0) {
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_default_for_uri(argv[2], nullptr, &error)) return 0;
    std::printf("%s\n", error->message);
    return 1;
  }
  return 2;
}
