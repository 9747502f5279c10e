// Security-label hooks for tests: they record each call and fail on request.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "label.h"

namespace vxtest {

// One call of a hook: "pre" with the path and the mode, or "post" with the path ("" when the hook was given a
// descriptor) and whether the object was created.
struct LabelCall {
        std::string hook;
        std::string path;
        unsigned mode_or_created;
        bool operator==(const LabelCall &) const = default;
};

inline void PrintTo(const LabelCall &c, std::ostream *os) {
        *os << "{" << c.hook << " \"" << c.path << "\" 0" << std::oct << c.mode_or_created << std::dec << "}";
}

// The calls so far, and what the hooks return.
inline std::vector<LabelCall> label_calls;
inline int label_pre_result = 0, label_post_result = 0;

// Hooks that append to label_calls; install them with label_ops_set() in a child.
inline const LabelOps recording_label_ops = {
        [](int, const char *path, mode_t mode) {
                label_calls.push_back({"pre", path, static_cast<unsigned>(mode)});
                return label_pre_result;
        },
        [](int, const char *path, bool created) {
                label_calls.push_back({"post", path ?: "", created});
                return label_post_result;
        },
};

} // namespace vxtest
