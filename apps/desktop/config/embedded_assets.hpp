// The interface build embedded into the executable (generated at build time from ui/dist).
#pragma once

#include "config/asset_table.hpp"

namespace quarrin::shell {

AssetTable embedded_asset_table();

}  // namespace quarrin::shell
