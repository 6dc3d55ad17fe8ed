// A host executable with the stand-in host linked in but none of its symbols
// exported to plug-ins: the host vx40-preflight must refuse, and the loader
// does (it loads the plug-in named by VX40_PLUGIN; exit 0 when it loaded).
#include <cstdio>
#include <exception>

#include "plugin.h"

int main()
{
    try {
        const standin::Plugin plugin(standin::default_plugin_path());
        std::puts("loaded");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
