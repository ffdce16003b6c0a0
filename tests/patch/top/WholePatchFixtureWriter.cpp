// Rewrites the whole patch's committed output files from the code as it is:
//   whole_patch_fixture_writer [<folder>]     (default: the committed folder)
// Run it only when a change of the output is meant; the fixture test checks against these files.

#include "tests/patch/top/WholePatchScenarios.h"

#include <cstdio>

int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? argv[1] : SV_FIXTURE_DIR;
    whole_patch::installRendererServices(SV_RESOURCE_DIR);
    for (const whole_patch::Scenario& scenario : whole_patch::scenarios()) {
        const std::string path = folder + "/" + whole_patch::fileName(scenario);
        const std::vector<double> output = whole_patch::render(scenario);
        if (!whole_patch::writeFile(path, output)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s: %zu frames\n", path.c_str(), output.size() / 2);
    }
    return 0;
}
