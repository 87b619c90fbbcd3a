// A pointer click on the X display through the XTEST extension, for the window tests: a real
// input event of the display server, as a user's hand gives it, where the web driver's
// simulated input takes another path through the engine (one that opens no context menu).
//   x_pointer <x> <y> <button>   moves the pointer to the screen point and clicks the button
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: x_pointer <x> <y> <button>\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x_pointer: cannot open the display\n");
    return 1;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "x_pointer: the display has no XTEST extension\n");
    return 1;
  }
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  const unsigned button = static_cast<unsigned>(std::atoi(argv[3]));
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  usleep(100000);  // the window sees the pointer arrive before the press
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XSync(display, False);
  usleep(50000);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
