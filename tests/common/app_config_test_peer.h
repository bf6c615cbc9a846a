// The tests' way to a fresh AppConfig, past the singleton (AppConfig names
// this class its friend).
#pragma once

#include <memory>

#include "common/app_config.h"

class AppConfigTestPeer {
public:
    static std::unique_ptr<AppConfig> make() { return std::unique_ptr<AppConfig>(new AppConfig()); }
};
