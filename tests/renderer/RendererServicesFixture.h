#pragma once

// Installs the renderer's services for a test: the HRTF tables read from resources/ (or bytes a
// test puts in their place) and a log sink that records every row.

#include "renderer/RendererServices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace renderer_test {

struct LogRow {
    std::string message;
    int level;
    std::string category;

    bool operator==(const LogRow& other) const
    {
        return message == other.message && level == other.level && category == other.category;
    }
};

inline std::ostream& operator<<(std::ostream& out, const LogRow& row)
{
    return out << "{\"" << row.message << "\", " << row.level << ", \"" << row.category << "\"}";
}

class RendererServicesFixture : public testing::Test {
public:
    // The packed table of a rate, as the tool wrote it.
    static std::vector<char> tableFile(int rate)
    {
        std::ifstream in(std::string(SV_RESOURCE_DIR) + "/hrtf_" + std::to_string(rate) + ".bino", std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }

protected:
    void SetUp() override
    {
        resources().clear();
        for (int rate : {44100, 48000, 88200, 96000, 192000})
            resources()["hrtf_" + std::to_string(rate) + "_bino"] = tableFile(rate);
        rows().clear();
        RNBO::setRendererServices(&lookup, &record);
    }

    void TearDown() override
    {
        RNBO::flushRendererLog();
        RNBO::setRendererServices(nullptr, nullptr);
    }

    // The rows written so far (queued rows included), and then none.
    static std::vector<LogRow> takeRows()
    {
        RNBO::flushRendererLog();
        std::vector<LogRow> taken;
        taken.swap(rows());
        return taken;
    }

    static std::map<std::string, std::vector<char>>& resources()
    {
        static std::map<std::string, std::vector<char>> files;
        return files;
    }

private:
    static std::vector<LogRow>& rows()
    {
        static std::vector<LogRow> written;
        return written;
    }

    static const char* lookup(const char* name, int& size)
    {
        const auto found = resources().find(name);
        if (found == resources().end()) {
            size = 0;
            return nullptr;
        }
        size = static_cast<int>(found->second.size());
        return found->second.data();
    }

    static void record(const char* message, int level, const char* category) { rows().push_back({message, level, category}); }
};

}  // namespace renderer_test
