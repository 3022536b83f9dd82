// The manual page and the bash completion of tsptp, made from the command and option tables that
// `--help` prints, so the three never disagree.
#pragma once

#include <string>

namespace tsptp {

std::string manPage();         // roff for man(1), section 1
std::string bashCompletion();  // a bash script that registers the completion of tsptp

}  // namespace tsptp
