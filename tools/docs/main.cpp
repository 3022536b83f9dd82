// Writes tsptp.1 and the bash completion file into the folder given, at build time.
#include <cstdio>
#include <string>

#include "tools/docs.h"

// The argument count is checked first, so a wrong call exits with 2 and writes nothing, while a
// failed write exits with 1.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tsptp_docs FOLDER\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::pair<std::string, std::string> files[] = {{dir + "/tsptp.1", tsptp::manPage()},
                                                         {dir + "/tsptp.bash", tsptp::bashCompletion()}};
    for (const auto& [path, text] : files) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        // fclose is checked as well because buffered text may reach the disk only then, so a full
        // disk can first show there.
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "tsptp_docs: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
