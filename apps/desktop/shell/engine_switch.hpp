// Whether the window's view composites, and the engine switch that goes with drawing without:
// the web engine takes WEBKIT_DISABLE_DMABUF_RENDERER from the environment alone. The switch is
// set before GTK, GLib, the engine or the runtime start their threads and is never taken out
// again: taking a variable out shifts the environment under a reader, which may then miss
// another one. (The engine's library starts one idle thread of its own when it is loaded, which
// reads no environment; nothing the program can run comes earlier: the C library sets the
// environment afresh after an executable's preinit functions.)
#pragma once

namespace quarrin::shell {

// The interface draws the same without accelerated compositing (screenshots of both differ only
// in rounding) and the view then keeps no compositing surfaces: about 100 MB less. A driver's
// session (`--automation` among `argv`) keeps the engine's default unless
// QUARRIN_AUTOMATION_COMPOSITING is "off": the driver's screenshots wait for a composited frame,
// which never comes without compositing.
bool composites(bool automation);
bool has_automation_flag(int argc, char** argv);

// Sets `name` to `value` unless the environment already holds `name` (the user's own choice
// stands). Call it before GTK starts. The setting is never taken out again; it is marked as the
// program's own (keep_from_children), so the processes that the program starts do not inherit
// it. True when it was set.
bool set_engine_switch(const char* name, const char* value);

}  // namespace quarrin::shell
