// Whether a process's window shows a drawn page, for the window tests that run the program
// without the web driver: the top-level window of the process (its _NET_WM_PID) is mapped and
// holds more than one colour, where a window that nothing has drawn into yet is all background.
//   x_painted <pid>   status 0: drawn; 1: no such window, or not drawn yet; 2: no display
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

std::optional<unsigned long> window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<unsigned long> pid;
  if (type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return pid;
}

// True when the mapped window holds at least two colours.
bool drawn(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  bool two = false;
  const unsigned long first = XGetPixel(image, 0, 0);
  for (int y = 0; y < attributes.height && !two; y += 2) {
    for (int x = 0; x < attributes.width && !two; x += 2) two = XGetPixel(image, x, y) != first;
  }
  XDestroyImage(image);
  return two;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x_painted <pid>\n");
    return 2;
  }
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x_painted: cannot open the display\n");
    return 2;
  }
  // A window that goes meanwhile, or lies partly off the screen, is an error of the request
  // (its answer is then empty), not of this program.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  bool found = false;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      found = window_pid(display, children[i], pid_atom) == pid && drawn(display, children[i]);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return found ? 0 : 1;
}
