// A scratch root directory for the unit installation code: its unit search paths, files and links
// made relative to the root, the links found below a directory, and change lists shown without the root.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "install-change.h"
#include "temp-dir.h"

#include "path-lookup.h"

namespace vxtest {

// One change: its type (or negative errno), and path and source with the root cut off ("" for none).
using Change = std::tuple<int, std::string, std::string>;

// A change list owned by a test.
struct ChangeList {
        InstallChange *changes = nullptr;
        size_t n_changes = 0;

        ChangeList() = default;
        ChangeList(const ChangeList &) = delete;
        ChangeList &operator=(const ChangeList &) = delete;
        ~ChangeList() { install_changes_free(changes, n_changes); }

        // The entries with root removed from their paths.
        std::vector<Change> entries(const std::string &root) const;
        void clear();
};

class InstallRoot : public TempDir {
      public:
        // The system scope's search paths below a new scratch root.
        InstallRoot();
        ~InstallRoot();

        const LookupPaths &lp() const { return lp_; }
        const char *root() const { return path().c_str(); }

        // Paths below the root: "/etc/vexmora/system/a.service" becomes <root>/etc/vexmora/system/a.service.
        std::string at(const std::string &rel) const { return path() + rel; }
        // Writes a file (parents made) and returns its full path.
        std::string write(const std::string &rel, const std::string &content = "[Unit]\n") const;
        // Makes a symbolic link with exactly target as its text (parents made) and returns its full path.
        std::string link(const std::string &rel, const std::string &target) const;
        void mkdir(const std::string &rel) const;
        bool exists(const std::string &rel) const;

        // Every symbolic link below the directory rel as "path -> text", paths relative to the root,
        // sorted.
        std::vector<std::string> links(const std::string &rel = "") const;
        std::vector<Change> changes(const ChangeList &l) const { return l.entries(path()); }

      private:
        LookupPaths lp_ = {};
};

inline constexpr char kEtc[] = "/etc/vexmora/system";
inline constexpr char kRun[] = "/run/vexmora/system";
inline constexpr char kUsr[] = "/usr/lib/vexmora/system";
inline constexpr char kGenerator[] = "/run/vexmora/generator";
inline constexpr char kTransient[] = "/run/vexmora/transient";

} // namespace vxtest
