// The compiled-in application context: identity, the one window, the content security policy,
// the updater settings, the package information, the default window icon, the embedded
// interface and the command permissions. Built once at start-up and handed to the shell,
// which only reads it from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/asset_table.hpp"
#include "config/permissions.hpp"

namespace quarrin::shell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string text() const;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool center = false;
  bool maximized = false;
  bool fullscreen = false;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 8-bit RGBA pixels, rows from top to bottom.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string dev_url;        // build location only; the running program never loads it
  std::string frontend_dist;  // build location only
  nlohmann::json plugins;     // {"updater": {...}}
  PackageInfo package;
  WindowIcon default_icon;
  std::shared_ptr<const AssetTable> assets;
  AclGrantTable permissions;
};

inline constexpr const char* kAppIdentifier = "com.quarrin.desktop";

// Builds the context from constants and the build settings; takes the asset table by value and
// boxes it. Reads no file and cannot fail.
AppContext build_app_context(AssetTable assets);

// The default window icon: 32 x 32 RGBA (4096 bytes), a lime-green mark on a near-black rounded
// square with transparent corners.
WindowIcon default_window_icon();

}  // namespace quarrin::shell
