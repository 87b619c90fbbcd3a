// build_app_context: the compiled-in configuration, assembled from constants and build settings.
#include "config/app_context.hpp"

#include "config/build_settings.hpp"

namespace quarrin::shell {

// Joins the three numbers with dots and no padding, so {0, 2, 1} gives "0.2.1", as the test
// expects.
std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

AppContext build_app_context(AssetTable assets) {
  AppContext context;
  context.product_name = "Quarrin";
  context.identifier = kAppIdentifier;

  // Only the fields set below differ from the WindowConfig defaults; resizable, decorations,
  // visible and the other flags keep their default values.
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Agent";
  window.width = 1440;
  window.height = 900;
  window.min_width = 980;
  window.min_height = 640;
  context.windows.push_back(window);

  // The policy has no script-src directive, so scripts fall back to default-src 'self'. The test
  // checks that absence and pins the exact length of this text, so any edit here must update that
  // test.
  context.content_security_policy =
      "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; "
      "frame-src 'none'; base-uri 'self'; form-action 'self'";
  context.dev_url = build_settings::kDevServerUrl;
  context.frontend_dist = "../dist";

  nlohmann::json updater = nlohmann::json::object();
  // The updater section takes a list of endpoints, and the build settings supply exactly one.
  updater["endpoints"] = nlohmann::json::array({build_settings::kUpdaterEndpoint});
  updater["pubkey"] = build_settings::kUpdaterPubkey;
  updater["windows"] = nlohmann::json{{"installMode", "passive"}};
  context.plugins = nlohmann::json{{"updater", std::move(updater)}};

  context.package = PackageInfo{"Quarrin", SemanticVersion{0, 2, 1}, "The Quarrin developers",
                                "Secure local runtime for Agent", "quarrin-desktop"};
  context.default_icon = default_window_icon();
  // Moving the table into shared, read-only storage carries the keys' storage along, so the index
  // views inside it stay valid without a rebuild.
  context.assets = std::make_shared<const AssetTable>(std::move(assets));
  context.permissions = main_window_grant();
  return context;
}

}  // namespace quarrin::shell
