// What the credential import targets share: a scratch target directory the context already holds, so
// that no path of the machine is created or mounted; removed with what went into it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fd-util.h"
#include "import-creds.h"
#include "log.h"
#include "recurse-dir.h"
#include "scratch-dir.h"

class ScratchCredentials {
      public:
        ScratchCredentials() {
                path_ = strdup(fuzz::make_scratch_dir("fuzz-import-creds").c_str());
                assert_se(path_);
                fd_ = open(path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                assert_se(fd_ >= 0);
        }
        ~ScratchCredentials() {
                empty();
                safe_close(fd_);
                (void) rmdir(path_);
                free(path_);
        }
        ScratchCredentials(const ScratchCredentials &) = delete;
        ScratchCredentials &operator=(const ScratchCredentials &) = delete;

        // A fresh context on the scratch directory.
        CredentialImportState context() const {
                CredentialImportState c = CREDENTIAL_IMPORT_STATE_INIT;
                c.target_dir_fd = fd_;
                return c;
        }
        void empty() const {
                DirEntryArray *des = nullptr;
                if (readdir_all(fd_, static_cast<RecurseDirFlags>(0), &des) < 0)
                        return;
                for (size_t i = 0; i < des->n_entries; i++)
                        (void) unlinkat(fd_, des->entries[i]->d_name, 0);
                free(des);
        }

      private:
        char *path_ = nullptr;
        int fd_ = -EBADF;
};
