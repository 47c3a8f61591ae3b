#pragma once

#include "failure.h"
#include "update_config.h"

#include <string>

// Reads /etc/plexora/update.conf, and geoipupdate's GeoIP.conf for a GeoLite2 source without
// its own account. A failure's what is "FILE:LINE", or the file alone when it cannot be read.
Result<UpdateConfig> readUpdateConfig(const std::string &path);
