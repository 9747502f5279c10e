// Scratch roots for the unit installation tests.
#include "install-root.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "files.h"

namespace vxtest {

namespace {

// A null path becomes "", so a change without a source compares equal to an empty string.
std::string without_root(const std::string &root, const char *p) {
        if (!p)
                return "";
        std::string s = p;
        // The slash is part of the test: with root "/tmp/r", "/tmp/r/etc/a" becomes "/etc/a",
        // while "/tmp/r2/a" and the bare root stay whole.
        if (s.starts_with(root + "/"))
                return s.substr(root.size());
        return s;
}

} // namespace

std::vector<Change> ChangeList::entries(const std::string &root) const {
        std::vector<Change> v;
        for (size_t i = 0; i < n_changes; i++)
                v.emplace_back(changes[i].type, without_root(root, changes[i].path),
                               without_root(root, changes[i].source));
        return v;
}

// Both members are reset because the destructor frees the same pair again.
void ChangeList::clear() {
        install_changes_free(changes, n_changes);
        changes = nullptr;
        n_changes = 0;
}

InstallRoot::InstallRoot() : TempDir("test-install") {
        // The search path must not come from the environment of whoever runs the tests.
        if (getenv("VEXMORA_UNIT_PATH"))
                throw std::runtime_error("VEXMORA_UNIT_PATH is set");
        int r = lookup_paths_init(&lp_, RUNTIME_SCOPE_SYSTEM, LookupPathsFlags(0), path().c_str());
        if (r < 0)
                throw std::system_error(-r, std::generic_category(), "lookup_paths_init");
}

InstallRoot::~InstallRoot() {
        lookup_paths_done(&lp_);
}

std::string InstallRoot::write(const std::string &rel, const std::string &content) const {
        // at() only concatenates, so rel has to begin with a slash or the file lands beside the
        // root.
        std::string p = at(rel);
        make_dirs(std::filesystem::path(p).parent_path());
        write_file(p, content);
        return p;
}

std::string InstallRoot::link(const std::string &rel, const std::string &target) const {
        std::string p = at(rel);
        make_dirs(std::filesystem::path(p).parent_path());
        // The target is neither checked nor prefixed: an absolute one stays without the root, and
        // a dangling link is fine.
        if (symlink(target.c_str(), p.c_str()) < 0)
                throw std::system_error(errno, std::generic_category(), "symlink " + p);
        return p;
}

void InstallRoot::mkdir(const std::string &rel) const {
        make_dirs(at(rel));
}

bool InstallRoot::exists(const std::string &rel) const {
        // The qualified name is needed; a plain exists() would call this method again without end.
        return vxtest::exists(at(rel));
}

std::vector<std::string> InstallRoot::links(const std::string &rel) const {
        std::vector<std::string> v;
        std::error_code ec;
        std::filesystem::path top = at(rel);
        // A missing directory gives an empty list, not an error.
        if (!std::filesystem::exists(std::filesystem::symlink_status(top, ec)))
                return v;
        // Links to directories are listed but not entered. An iteration error ends the walk and
        // keeps what was found so far.
        for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (it->is_symlink())
                        v.push_back(it->path().string().substr(path().size()) + " -> " +
                                    std::filesystem::read_symlink(it->path()).string());
        // Directory order is unspecified, so sorting gives tests a stable list to compare.
        std::sort(v.begin(), v.end());
        return v;
}

} // namespace vxtest
