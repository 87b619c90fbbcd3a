// A setting that the web engine reads from the environment (once, when its first web view is
// made), handed to it the one way it takes it. The environment is changed only while the process
// runs a single thread, before GTK, GLib, the engine or the runtime have started any: a thread
// that reads the environment while another changes it may miss a variable.
#pragma once

namespace quarrin::shell {

// True while the calling thread is the process's only one.
bool runs_single_threaded();

// Sets `name` to `value` unless the environment already holds `name` (the user's own choice
// stands) or another thread runs (then the engine keeps its default). The setting is never taken
// out again, so the processes that the program starts inherit it. True when it was set.
bool set_engine_switch(const char* name, const char* value);

}  // namespace quarrin::shell
