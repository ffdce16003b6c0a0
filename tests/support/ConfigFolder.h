#pragma once

// A temporary per-user configuration folder for the whole test process, holding the plug-in's data
// folder with a log file, so that logging is on. Logging is decided once, on first use, so the
// folder is put in place as a test environment, before any test runs; it is removed afterwards.

#include "plugin/Log.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdlib>

namespace test_support {

class ConfigFolder : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", root.getFullPathName().toRawUTF8(), 1);
        const auto folder = root.getChildFile("BRISKO").getChildFile("com.veltrane.tevrandol");
        folder.createDirectory();
        folder.getChildFile("log.html").create();
        isLoggingEnabled();
    }
    void TearDown() override { root.deleteRecursively(); }

    const juce::File root = uniqueTempFolder("sv-config");
};

}  // namespace test_support
