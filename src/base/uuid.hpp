#pragma once
#include <string>

namespace brisquel::uuid {

// A random version-4 UUID in its 36-character hyphenated lower-case form.
std::string random_v4();

}  // namespace brisquel::uuid
