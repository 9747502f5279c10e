// Seccomp system-call filters: the group table, parsing into filter maps, per-architecture loading
// and the fixed sandboxing restrictions.
#include "seccomp-util.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string_view>

#include "af-list.h"
#include "alloc-util.h"
#include "env-util.h"
#include "log.h"
#include "namespace-util.h"
#include "nulstr-util.h"
#include "parse-util.h"
#include "string-util.h"
#include "strv.h"

// Plain names sorted by byte value, group references first.
// clang-format off
const SyscallFilterSet syscall_filter_sets[_SYSCALL_FILTER_SET_MAX] = {
        {
                "@default",
                "System calls that are always permitted",
                "@sandbox\0" "arch_prctl\0" "brk\0" "cacheflush\0" "clock_getres\0" "clock_getres_time64\0"
                "clock_gettime\0" "clock_gettime64\0" "clock_nanosleep\0" "clock_nanosleep_time64\0" "execve\0"
                "exit\0" "exit_group\0" "futex\0" "futex_time64\0" "futex_waitv\0" "get_robust_list\0"
                "get_thread_area\0" "getegid\0" "getegid32\0" "geteuid\0" "geteuid32\0" "getgid\0" "getgid32\0"
                "getgroups\0" "getgroups32\0" "getpgid\0" "getpgrp\0" "getpid\0" "getppid\0" "getrandom\0"
                "getresgid\0" "getresgid32\0" "getresuid\0" "getresuid32\0" "getrlimit\0" "getsid\0" "gettid\0"
                "gettimeofday\0" "getuid\0" "getuid32\0" "membarrier\0" "mmap\0" "mmap2\0" "mprotect\0"
                "mseal\0" "munmap\0" "nanosleep\0" "pause\0" "prlimit64\0" "restart_syscall\0"
                "riscv_flush_icache\0" "riscv_hwprobe\0" "rseq\0" "rt_sigreturn\0" "sched_getaffinity\0"
                "sched_yield\0" "set_robust_list\0" "set_thread_area\0" "set_tid_address\0" "set_tls\0"
                "sigreturn\0" "time\0" "ugetrlimit\0" "uretprobe\0",
        },
        {
                "@aio",
                "Asynchronous IO",
                "io_cancel\0" "io_destroy\0" "io_getevents\0" "io_pgetevents\0" "io_pgetevents_time64\0"
                "io_setup\0" "io_submit\0" "io_uring_enter\0" "io_uring_register\0" "io_uring_setup\0",
        },
        {
                "@basic-io",
                "Basic IO",
                "_llseek\0" "close\0" "close_range\0" "dup\0" "dup2\0" "dup3\0" "llseek\0" "lseek\0" "pread64\0"
                "preadv\0" "preadv2\0" "pwrite64\0" "pwritev\0" "pwritev2\0" "read\0" "readv\0" "write\0"
                "writev\0",
        },
        {
                "@chown",
                "Change ownership of files and directories",
                "chown\0" "chown32\0" "fchown\0" "fchown32\0" "fchownat\0" "lchown\0" "lchown32\0",
        },
        {
                "@clock",
                "Change the system time",
                "adjtimex\0" "clock_adjtime\0" "clock_adjtime64\0" "clock_settime\0" "clock_settime64\0"
                "settimeofday\0",
        },
        {
                "@cpu-emulation",
                "System calls for CPU emulation functionality",
                "modify_ldt\0" "subpage_prot\0" "switch_endian\0" "vm86\0" "vm86old\0",
        },
        {
                "@debug",
                "Debugging, performance monitoring and tracing functionality",
                "lookup_dcookie\0" "perf_event_open\0" "pidfd_getfd\0" "ptrace\0" "rtas\0"
                "s390_runtime_instr\0" "sys_debug_setcontext\0",
        },
        {
                "@file-system",
                "File system operations",
                "access\0" "chdir\0" "chmod\0" "close\0" "creat\0" "faccessat\0" "faccessat2\0" "fallocate\0"
                "fchdir\0" "fchmod\0" "fchmodat\0" "fchmodat2\0" "fcntl\0" "fcntl64\0" "fgetxattr\0"
                "flistxattr\0" "fremovexattr\0" "fsetxattr\0" "fstat\0" "fstat64\0" "fstatat\0" "fstatat64\0"
                "fstatfs\0" "fstatfs64\0" "ftruncate\0" "ftruncate64\0" "futimesat\0" "getcwd\0" "getdents\0"
                "getdents64\0" "getxattr\0" "getxattrat\0" "inotify_add_watch\0" "inotify_init\0"
                "inotify_init1\0" "inotify_rm_watch\0" "lgetxattr\0" "link\0" "linkat\0" "listmount\0"
                "listxattr\0" "listxattrat\0" "llistxattr\0" "lremovexattr\0" "lsetxattr\0" "lstat\0"
                "lstat64\0" "mkdir\0" "mkdirat\0" "mknod\0" "mknodat\0" "newfstat\0" "newfstatat\0" "oldfstat\0"
                "oldlstat\0" "oldstat\0" "open\0" "openat\0" "openat2\0" "readlink\0" "readlinkat\0"
                "removexattr\0" "removexattrat\0" "rename\0" "renameat\0" "renameat2\0" "rmdir\0" "setxattr\0"
                "setxattrat\0" "stat\0" "stat64\0" "statfs\0" "statfs64\0" "statmount\0" "statx\0" "symlink\0"
                "symlinkat\0" "truncate\0" "truncate64\0" "unlink\0" "unlinkat\0" "utime\0" "utimensat\0"
                "utimensat_time64\0" "utimes\0",
        },
        {
                "@io-event",
                "Event loop system calls",
                "_newselect\0" "epoll_create\0" "epoll_create1\0" "epoll_ctl\0" "epoll_ctl_old\0"
                "epoll_pwait\0" "epoll_pwait2\0" "epoll_wait\0" "epoll_wait_old\0" "eventfd\0" "eventfd2\0"
                "poll\0" "ppoll\0" "ppoll_time64\0" "pselect6\0" "pselect6_time64\0" "select\0",
        },
        {
                "@ipc",
                "SysV IPC, POSIX Message Queues or other IPC",
                "ipc\0" "memfd_create\0" "mq_getsetattr\0" "mq_notify\0" "mq_open\0" "mq_timedreceive\0"
                "mq_timedreceive_time64\0" "mq_timedsend\0" "mq_timedsend_time64\0" "mq_unlink\0" "msgctl\0"
                "msgget\0" "msgrcv\0" "msgsnd\0" "pipe\0" "pipe2\0" "process_madvise\0" "process_vm_readv\0"
                "process_vm_writev\0" "semctl\0" "semget\0" "semop\0" "semtimedop\0" "semtimedop_time64\0"
                "shmat\0" "shmctl\0" "shmdt\0" "shmget\0",
        },
        {
                "@keyring",
                "Kernel keyring access",
                "add_key\0" "keyctl\0" "request_key\0",
        },
        {
                "@memlock",
                "Memory locking control",
                "mlock\0" "mlock2\0" "mlockall\0" "munlock\0" "munlockall\0",
        },
        {
                "@module",
                "Loading and unloading of kernel modules",
                "delete_module\0" "finit_module\0" "init_module\0",
        },
        {
                "@mount",
                "Mounting and unmounting of file systems",
                "chroot\0" "fsconfig\0" "fsmount\0" "fsopen\0" "fspick\0" "mount\0" "mount_setattr\0"
                "move_mount\0" "open_tree\0" "pivot_root\0" "umount\0" "umount2\0",
        },
        {
                "@network-io",
                "Network or Unix socket IO, should not be needed if not network facing",
                "accept\0" "accept4\0" "bind\0" "connect\0" "getpeername\0" "getsockname\0" "getsockopt\0"
                "listen\0" "recv\0" "recvfrom\0" "recvmmsg\0" "recvmmsg_time64\0" "recvmsg\0" "send\0"
                "sendmmsg\0" "sendmsg\0" "sendto\0" "setsockopt\0" "shutdown\0" "socket\0" "socketcall\0"
                "socketpair\0",
        },
        {
                "@obsolete",
                "Unusual, obsolete or unimplemented system calls",
                "_sysctl\0" "afs_syscall\0" "bdflush\0" "break\0" "create_module\0" "ftime\0"
                "get_kernel_syms\0" "getpmsg\0" "gtty\0" "idle\0" "lock\0" "mpx\0" "prof\0" "profil\0"
                "putpmsg\0" "query_module\0" "security\0" "sgetmask\0" "ssetmask\0" "stime\0" "stty\0" "sysfs\0"
                "tuxcall\0" "ulimit\0" "uselib\0" "ustat\0" "vserver\0",
        },
        {
                "@pkey",
                "System calls used for memory protection keys",
                "pkey_alloc\0" "pkey_free\0" "pkey_mprotect\0",
        },
        {
                "@privileged",
                "All system calls which need super-user capabilities",
                "@chown\0" "@clock\0" "@module\0" "@raw-io\0" "@reboot\0" "@swap\0" "_sysctl\0" "acct\0" "bpf\0"
                "capset\0" "chroot\0" "fanotify_init\0" "fanotify_mark\0" "nfsservctl\0" "open_by_handle_at\0"
                "pivot_root\0" "quotactl\0" "quotactl_fd\0" "setdomainname\0" "setfsuid\0" "setfsuid32\0"
                "setgroups\0" "setgroups32\0" "sethostname\0" "setresuid\0" "setresuid32\0" "setreuid\0"
                "setreuid32\0" "setuid\0" "setuid32\0" "vhangup\0",
        },
        {
                "@process",
                "Process control, execution, namespacing operations",
                "capget\0" "clone\0" "clone3\0" "execveat\0" "fork\0" "getrusage\0" "kill\0" "pidfd_open\0"
                "pidfd_send_signal\0" "prctl\0" "rt_sigqueueinfo\0" "rt_tgsigqueueinfo\0" "setns\0"
                "swapcontext\0" "tgkill\0" "times\0" "tkill\0" "unshare\0" "vfork\0" "wait4\0" "waitid\0"
                "waitpid\0",
        },
        {
                "@raw-io",
                "Raw I/O port access",
                "ioperm\0" "iopl\0" "pciconfig_iobase\0" "pciconfig_read\0" "pciconfig_write\0"
                "s390_pci_mmio_read\0" "s390_pci_mmio_write\0",
        },
        {
                "@reboot",
                "Reboot and reboot preparation/kexec",
                "kexec_file_load\0" "kexec_load\0" "reboot\0",
        },
        {
                "@resources",
                "Alter resource settings",
                "ioprio_set\0" "mbind\0" "migrate_pages\0" "move_pages\0" "nice\0" "sched_setaffinity\0"
                "sched_setattr\0" "sched_setparam\0" "sched_setscheduler\0" "set_mempolicy\0"
                "set_mempolicy_home_node\0" "setpriority\0" "setrlimit\0",
        },
        {
                "@sandbox",
                "Sandbox functionality",
                "landlock_add_rule\0" "landlock_create_ruleset\0" "landlock_restrict_self\0" "seccomp\0",
        },
        {
                "@setuid",
                "Operations for changing user/group credentials",
                "setgid\0" "setgid32\0" "setgroups\0" "setgroups32\0" "setregid\0" "setregid32\0" "setresgid\0"
                "setresgid32\0" "setresuid\0" "setresuid32\0" "setreuid\0" "setreuid32\0" "setuid\0"
                "setuid32\0",
        },
        {
                "@signal",
                "Process signal handling",
                "rt_sigaction\0" "rt_sigpending\0" "rt_sigprocmask\0" "rt_sigsuspend\0" "rt_sigtimedwait\0"
                "rt_sigtimedwait_time64\0" "sigaction\0" "sigaltstack\0" "signal\0" "signalfd\0" "signalfd4\0"
                "sigpending\0" "sigprocmask\0" "sigsuspend\0",
        },
        {
                "@swap",
                "Enable/disable swap devices",
                "swapoff\0" "swapon\0",
        },
        {
                "@sync",
                "Synchronize files and memory to storage",
                "fdatasync\0" "fsync\0" "msync\0" "sync\0" "sync_file_range\0" "sync_file_range2\0" "syncfs\0",
        },
        {
                "@system-service",
                "General system service operations",
                "@aio\0" "@basic-io\0" "@chown\0" "@default\0" "@file-system\0" "@io-event\0" "@ipc\0"
                "@keyring\0" "@memlock\0" "@network-io\0" "@process\0" "@resources\0" "@setuid\0" "@signal\0"
                "@sync\0" "@timer\0" "arm_fadvise64_64\0" "capget\0" "capset\0" "copy_file_range\0"
                "fadvise64\0" "fadvise64_64\0" "flock\0" "get_mempolicy\0" "getcpu\0" "getpriority\0" "ioctl\0"
                "ioprio_get\0" "kcmp\0" "madvise\0" "mremap\0" "name_to_handle_at\0" "oldolduname\0"
                "olduname\0" "personality\0" "readahead\0" "readdir\0" "remap_file_pages\0"
                "sched_get_priority_max\0" "sched_get_priority_min\0" "sched_getattr\0" "sched_getparam\0"
                "sched_getscheduler\0" "sched_rr_get_interval\0" "sched_rr_get_interval_time64\0"
                "sched_yield\0" "sendfile\0" "sendfile64\0" "setfsgid\0" "setfsgid32\0" "setfsuid\0"
                "setfsuid32\0" "setpgid\0" "setsid\0" "splice\0" "sysinfo\0" "tee\0" "umask\0" "uname\0"
                "userfaultfd\0" "vmsplice\0",
        },
        {
                "@timer",
                "Schedule operations by time",
                "alarm\0" "getitimer\0" "setitimer\0" "timer_create\0" "timer_delete\0" "timer_getoverrun\0"
                "timer_gettime\0" "timer_gettime64\0" "timer_settime\0" "timer_settime64\0" "timerfd_create\0"
                "timerfd_gettime\0" "timerfd_gettime64\0" "timerfd_settime\0" "timerfd_settime64\0" "times\0",
        },
        {
                "@known",
                "All known syscalls declared in the kernel",
                "@obsolete\0" "_llseek\0" "_newselect\0" "accept\0" "accept4\0" "access\0" "acct\0" "add_key\0"
                "adjtimex\0" "alarm\0" "arc_gettls\0" "arc_settls\0" "arc_usr_cmpxchg\0" "arch_prctl\0"
                "arm_fadvise64_64\0" "atomic_barrier\0" "atomic_cmpxchg_32\0" "bind\0" "bpf\0" "brk\0"
                "cachectl\0" "cacheflush\0" "cachestat\0" "capget\0" "capset\0" "chdir\0" "chmod\0" "chown\0"
                "chown32\0" "chroot\0" "clock_adjtime\0" "clock_adjtime64\0" "clock_getres\0"
                "clock_getres_time64\0" "clock_gettime\0" "clock_gettime64\0" "clock_nanosleep\0"
                "clock_nanosleep_time64\0" "clock_settime\0" "clock_settime64\0" "clone\0" "clone3\0" "close\0"
                "close_range\0" "connect\0" "copy_file_range\0" "creat\0" "delete_module\0" "dipc\0" "dup\0"
                "dup2\0" "dup3\0" "epoll_create\0" "epoll_create1\0" "epoll_ctl\0" "epoll_ctl_old\0"
                "epoll_pwait\0" "epoll_pwait2\0" "epoll_wait\0" "epoll_wait_old\0" "eventfd\0" "eventfd2\0"
                "exec_with_loader\0" "execv\0" "execve\0" "execveat\0" "exit\0" "exit_group\0" "faccessat\0"
                "faccessat2\0" "fadvise64\0" "fadvise64_64\0" "fallocate\0" "fanotify_init\0" "fanotify_mark\0"
                "fchdir\0" "fchmod\0" "fchmodat\0" "fchmodat2\0" "fchown\0" "fchown32\0" "fchownat\0" "fcntl\0"
                "fcntl64\0" "fdatasync\0" "fgetxattr\0" "finit_module\0" "flistxattr\0" "flock\0" "fork\0"
                "fremovexattr\0" "fsconfig\0" "fsetxattr\0" "fsmount\0" "fsopen\0" "fspick\0" "fstat\0"
                "fstat64\0" "fstatat\0" "fstatat64\0" "fstatfs\0" "fstatfs64\0" "fsync\0" "ftruncate\0"
                "ftruncate64\0" "futex\0" "futex_requeue\0" "futex_time64\0" "futex_wait\0" "futex_waitv\0"
                "futex_wake\0" "futimesat\0" "get_mempolicy\0" "get_robust_list\0" "get_thread_area\0"
                "getcpu\0" "getcwd\0" "getdents\0" "getdents64\0" "getdomainname\0" "getdtablesize\0"
                "getegid\0" "getegid32\0" "geteuid\0" "geteuid32\0" "getgid\0" "getgid32\0" "getgroups\0"
                "getgroups32\0" "gethostname\0" "getitimer\0" "getpagesize\0" "getpeername\0" "getpgid\0"
                "getpgrp\0" "getpid\0" "getppid\0" "getpriority\0" "getrandom\0" "getresgid\0" "getresgid32\0"
                "getresuid\0" "getresuid32\0" "getrlimit\0" "getrusage\0" "getsid\0" "getsockname\0"
                "getsockopt\0" "gettid\0" "gettimeofday\0" "getuid\0" "getuid32\0" "getxattr\0" "getxattrat\0"
                "getxgid\0" "getxpid\0" "getxuid\0" "init_module\0" "inotify_add_watch\0" "inotify_init\0"
                "inotify_init1\0" "inotify_rm_watch\0" "io_cancel\0" "io_destroy\0" "io_getevents\0"
                "io_pgetevents\0" "io_pgetevents_time64\0" "io_setup\0" "io_submit\0" "io_uring_enter\0"
                "io_uring_register\0" "io_uring_setup\0" "ioctl\0" "ioperm\0" "iopl\0" "ioprio_get\0"
                "ioprio_set\0" "ipc\0" "kcmp\0" "kern_features\0" "kexec_file_load\0" "kexec_load\0" "keyctl\0"
                "kill\0" "landlock_add_rule\0" "landlock_create_ruleset\0" "landlock_restrict_self\0" "lchown\0"
                "lchown32\0" "lgetxattr\0" "link\0" "linkat\0" "listen\0" "listmount\0" "listxattr\0"
                "listxattrat\0" "llistxattr\0" "llseek\0" "lookup_dcookie\0" "lremovexattr\0" "lseek\0"
                "lsetxattr\0" "lsm_get_self_attr\0" "lsm_list_modules\0" "lsm_set_self_attr\0" "lstat\0"
                "lstat64\0" "madvise\0" "map_shadow_stack\0" "mbind\0" "membarrier\0" "memfd_create\0"
                "memfd_secret\0" "memory_ordering\0" "migrate_pages\0" "mincore\0" "mkdir\0" "mkdirat\0"
                "mknod\0" "mknodat\0" "mlock\0" "mlock2\0" "mlockall\0" "mmap\0" "mmap2\0" "modify_ldt\0"
                "mount\0" "mount_setattr\0" "move_mount\0" "move_pages\0" "mprotect\0" "mq_getsetattr\0"
                "mq_notify\0" "mq_open\0" "mq_timedreceive\0" "mq_timedreceive_time64\0" "mq_timedsend\0"
                "mq_timedsend_time64\0" "mq_unlink\0" "mremap\0" "mseal\0" "msgctl\0" "msgget\0" "msgrcv\0"
                "msgsnd\0" "msync\0" "multiplexer\0" "munlock\0" "munlockall\0" "munmap\0" "name_to_handle_at\0"
                "nanosleep\0" "newfstat\0" "newfstatat\0" "nfsservctl\0" "nice\0" "old_adjtimex\0" "oldfstat\0"
                "oldlstat\0" "oldolduname\0" "oldstat\0" "oldumount\0" "olduname\0" "open\0"
                "open_by_handle_at\0" "open_tree\0" "openat\0" "openat2\0" "or1k_atomic\0" "osf_fstat\0"
                "osf_fstatfs\0" "osf_fstatfs64\0" "osf_getdirentries\0" "osf_getdomainname\0" "osf_getitimer\0"
                "osf_getrusage\0" "osf_getsysinfo\0" "osf_gettimeofday\0" "osf_lstat\0" "osf_mount\0"
                "osf_proplist_syscall\0" "osf_select\0" "osf_set_program_attributes\0" "osf_setitimer\0"
                "osf_setsysinfo\0" "osf_settimeofday\0" "osf_shmat\0" "osf_sigprocmask\0" "osf_sigstack\0"
                "osf_stat\0" "osf_statfs\0" "osf_statfs64\0" "osf_swapon\0" "osf_syscall\0" "osf_sysinfo\0"
                "osf_usleep_thread\0" "osf_utimes\0" "osf_utsname\0" "osf_wait4\0" "pause\0"
                "pciconfig_iobase\0" "pciconfig_read\0" "pciconfig_write\0" "perf_event_open\0" "perfctr\0"
                "personality\0" "pidfd_getfd\0" "pidfd_open\0" "pidfd_send_signal\0" "pipe\0" "pipe2\0"
                "pivot_root\0" "pkey_alloc\0" "pkey_free\0" "pkey_mprotect\0" "poll\0" "ppoll\0"
                "ppoll_time64\0" "prctl\0" "pread64\0" "preadv\0" "preadv2\0" "prlimit64\0" "process_madvise\0"
                "process_mrelease\0" "process_vm_readv\0" "process_vm_writev\0" "pselect6\0" "pselect6_time64\0"
                "ptrace\0" "pwrite64\0" "pwritev\0" "pwritev2\0" "quotactl\0" "quotactl_fd\0" "read\0"
                "readahead\0" "readdir\0" "readlink\0" "readlinkat\0" "readv\0" "reboot\0" "recv\0" "recvfrom\0"
                "recvmmsg\0" "recvmmsg_time64\0" "recvmsg\0" "remap_file_pages\0" "removexattr\0"
                "removexattrat\0" "rename\0" "renameat\0" "renameat2\0" "request_key\0" "restart_syscall\0"
                "riscv_flush_icache\0" "riscv_hwprobe\0" "rmdir\0" "rseq\0" "rt_sigaction\0" "rt_sigpending\0"
                "rt_sigprocmask\0" "rt_sigqueueinfo\0" "rt_sigreturn\0" "rt_sigsuspend\0" "rt_sigtimedwait\0"
                "rt_sigtimedwait_time64\0" "rt_tgsigqueueinfo\0" "rtas\0" "s390_guarded_storage\0"
                "s390_pci_mmio_read\0" "s390_pci_mmio_write\0" "s390_runtime_instr\0" "s390_sthyi\0"
                "sched_get_affinity\0" "sched_get_priority_max\0" "sched_get_priority_min\0"
                "sched_getaffinity\0" "sched_getattr\0" "sched_getparam\0" "sched_getscheduler\0"
                "sched_rr_get_interval\0" "sched_rr_get_interval_time64\0" "sched_set_affinity\0"
                "sched_setaffinity\0" "sched_setattr\0" "sched_setparam\0" "sched_setscheduler\0"
                "sched_yield\0" "seccomp\0" "select\0" "semctl\0" "semget\0" "semop\0" "semtimedop\0"
                "semtimedop_time64\0" "send\0" "sendfile\0" "sendfile64\0" "sendmmsg\0" "sendmsg\0" "sendto\0"
                "set_mempolicy\0" "set_mempolicy_home_node\0" "set_robust_list\0" "set_thread_area\0"
                "set_tid_address\0" "set_tls\0" "setdomainname\0" "setfsgid\0" "setfsgid32\0" "setfsuid\0"
                "setfsuid32\0" "setgid\0" "setgid32\0" "setgroups\0" "setgroups32\0" "sethae\0" "sethostname\0"
                "setitimer\0" "setns\0" "setpgid\0" "setpgrp\0" "setpriority\0" "setregid\0" "setregid32\0"
                "setresgid\0" "setresgid32\0" "setresuid\0" "setresuid32\0" "setreuid\0" "setreuid32\0"
                "setrlimit\0" "setsid\0" "setsockopt\0" "settimeofday\0" "setuid\0" "setuid32\0" "setxattr\0"
                "setxattrat\0" "sgetmask\0" "shmat\0" "shmctl\0" "shmdt\0" "shmget\0" "shutdown\0" "sigaction\0"
                "sigaltstack\0" "signal\0" "signalfd\0" "signalfd4\0" "sigpending\0" "sigprocmask\0"
                "sigreturn\0" "sigsuspend\0" "socket\0" "socketcall\0" "socketpair\0" "splice\0" "spu_create\0"
                "spu_run\0" "ssetmask\0" "stat\0" "stat64\0" "statfs\0" "statfs64\0" "statmount\0" "statx\0"
                "stime\0" "subpage_prot\0" "swapcontext\0" "swapoff\0" "swapon\0" "switch_endian\0" "symlink\0"
                "symlinkat\0" "sync\0" "sync_file_range\0" "sync_file_range2\0" "syncfs\0"
                "sys_debug_setcontext\0" "syscall\0" "sysfs\0" "sysinfo\0" "syslog\0" "sysmips\0" "tee\0"
                "tgkill\0" "time\0" "timer_create\0" "timer_delete\0" "timer_getoverrun\0" "timer_gettime\0"
                "timer_gettime64\0" "timer_settime\0" "timer_settime64\0" "timerfd\0" "timerfd_create\0"
                "timerfd_gettime\0" "timerfd_gettime64\0" "timerfd_settime\0" "timerfd_settime64\0" "times\0"
                "tkill\0" "truncate\0" "truncate64\0" "ugetrlimit\0" "umask\0" "umount\0" "umount2\0" "uname\0"
                "unlink\0" "unlinkat\0" "unshare\0" "uretprobe\0" "userfaultfd\0" "ustat\0" "utime\0"
                "utimensat\0" "utimensat_time64\0" "utimes\0" "utrap_install\0" "vfork\0" "vhangup\0" "vm86\0"
                "vm86old\0" "vmsplice\0" "wait4\0" "waitid\0" "waitpid\0" "write\0" "writev\0",
        },
};
// clang-format on

// Every ABI the kernel may accept from this process gets a filter of its own: one left out would be
// an escape, since each filter lets foreign ABIs pass. A filter for an ABI the kernel lacks costs little.
#if defined(__x86_64__)
uint32_t seccomp_local_archs[] = {SCMP_ARCH_X86, SCMP_ARCH_X86_64, SCMP_ARCH_X32, SECCOMP_LOCAL_ARCH_END};
// Three ABIs and the end marker. The loops over this table stop at the marker, so a further ABI
// must be put before it. The table is not const because seccomp_restrict_archs() overwrites the
// entries it blocks.
static_assert(sizeof(seccomp_local_archs) == 4 * sizeof(uint32_t));
#elif defined(__aarch64__)
uint32_t seccomp_local_archs[] = {SCMP_ARCH_ARM, SCMP_ARCH_AARCH64, SECCOMP_LOCAL_ARCH_END};
// Two ABIs and the end marker, which must stay last: the loops over the table have no other bound.
static_assert(sizeof(seccomp_local_archs) == 3 * sizeof(uint32_t));
#else
#error "seccomp_local_archs is not known for this processor"
#endif
static_assert(sizeof(seccomp_local_archs[0]) == sizeof(uint32_t));

namespace {

// One pair of the table that translates in both directions between configuration names and
// libseccomp's architecture tokens.
struct ArchName {
        const char *name;
        uint32_t arch;
};

// Names and tokens each occur once, so both lookups can take the first match. Every ABI in
// seccomp_local_archs must have an entry here: the log messages print the looked-up name with %s
// and would otherwise be handed a null pointer.
constexpr ArchName arch_names[] = {
        {"native", SCMP_ARCH_NATIVE},
        {"x86", SCMP_ARCH_X86},
        {"x86-64", SCMP_ARCH_X86_64},
        {"x32", SCMP_ARCH_X32},
        {"arm", SCMP_ARCH_ARM},
        {"arm64", SCMP_ARCH_AARCH64},
        {"mips", SCMP_ARCH_MIPS},
        {"mips64", SCMP_ARCH_MIPS64},
        {"mips64-n32", SCMP_ARCH_MIPS64N32},
        {"mips-le", SCMP_ARCH_MIPSEL},
        {"mips64-le", SCMP_ARCH_MIPSEL64},
        {"mips64-le-n32", SCMP_ARCH_MIPSEL64N32},
        {"parisc", SCMP_ARCH_PARISC},
        {"parisc64", SCMP_ARCH_PARISC64},
        {"ppc", SCMP_ARCH_PPC},
        {"ppc64", SCMP_ARCH_PPC64},
        {"ppc64-le", SCMP_ARCH_PPC64LE},
        {"riscv64", SCMP_ARCH_RISCV64},
        {"s390", SCMP_ARCH_S390},
        {"s390x", SCMP_ARCH_S390X},
};

// Plain membership test, used to pick the architectures a rule applies to or whose calls order
// their arguments differently.
bool arch_in(uint32_t arch, std::initializer_list<uint32_t> archs) {
        for (uint32_t a : archs)
                if (a == arch)
                        return true;
        return false;
}

// Errors that would repeat for every further architecture: stop at once.
bool seccomp_load_error_is_fatal(int r) {
        // Missing privilege, lack of memory and a bad address have nothing to do with the
        // architecture. Other errors, such as an ABI the kernel does not support, concern one
        // filter only, and the loaders go on with the next entry.
        return IN_SET(r, -EPERM, -EACCES, -ENOMEM, -EFAULT);
}

// The libseccomp name of nr on arch, for messages; "n/a" when it has none.
struct SyscallName {
        // libseccomp returns the name in allocated memory. It lives as long as this object, so the
        // pointer from get() must not outlast it; the calls here use it within one full
        // expression.
        OwnedStr owned;
        const char *get() const { return owned.get() ?: "n/a"; }
};
SyscallName syscall_name(uint32_t arch, int nr) {
        return {OwnedStr{seccomp_syscall_resolve_num_arch(arch, nr)}};
}

// What the loaders give a filter as its own default, and whether known calls need explicit rules.
uint32_t filter_default_action(uint32_t default_action) {
        // An allow list that asks for EPERM gets ENOSYS as the default of its filter, and the
        // known calls get EPERM back as explicit rules. A program that tries a newer, unknown call
        // thus sees "not implemented" and can fall back to an older one. Allowing and logging
        // refuse nothing, so they stay as they are.
        return IN_SET(default_action, SCMP_ACT_ALLOW, SCMP_ACT_LOG) ? default_action : SCMP_ACT_ERRNO(ENOSYS);
}

// Gives every known call for which skip() says no a rule with default_action, so that only calls this
// library does not know meet ENOSYS.
template <class Skip>
int add_known_completion(scmp_filter_ctx ctx, uint32_t default_action, Skip &&skip) {
        // Walks the text of the group directly, without expanding references, and asks skip()
        // about each name so that rules added earlier are not contradicted by the default.
        for (const char *name : nulstr_range(syscall_filter_sets[SYSCALL_FILTER_SET_KNOWN].value)) {
                int nr = seccomp_syscall_resolve_name(name);
                // A negative number is no real call of the native ABI: either the name did not
                // resolve, or libseccomp gave it a pseudo number. No completing rule is made for
                // it.
                if (nr < 0 || skip(name, nr))
                        continue;
                int r = seccomp_rule_add_exact(ctx, default_action, nr, 0);
                // The call does not exist on the filter's architecture, so there is nothing to
                // complete.
                if (r == -EDOM)
                        continue;
                // Unlike a missing call, this ends the whole load: a filter lacking some
                // completing rules would answer known calls with ENOSYS instead of the action
                // asked for.
                if (r < 0)
                        return log_debug_errno(r, "Failed to add rule for system call %s() / %d: %m", name, nr);
        }
        return 0;
}

// The last steps of both loaders: optimize, load, judge the error.
int load_filter(scmp_filter_ctx ctx, uint32_t arch, const char *skip_message) {
        // Level 2 has libseccomp arrange the rules as a binary tree instead of a linear chain,
        // which matters for filters with hundreds of calls. The filter decides the same either
        // way, so a failure is only logged.
        if (int r = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2); r < 0)
                log_warning_errno(r, "Failed to set SCMP_FLTATR_CTL_OPTIMIZE, ignoring: %m");
        // From here on the filter is in force for the calling thread and cannot be taken back.
        // Filters loaded later are added to it, and for each call the strictest answer of all of
        // them counts.
        int r = seccomp_load(ctx);
        if (seccomp_load_error_is_fatal(r))
                return r;
        // The message must contain one %s for the architecture and a %m. The error is then dropped
        // and 0 returned, so the caller continues with the next architecture.
        if (r < 0)
                log_debug_errno(r, skip_message, seccomp_arch_to_string(arch));
        return 0;
}

// Both loaders: one filter per local architecture still open, which add_rules(ctx) fills; where the
// default was made stricter, known calls that listed(name, nr) does not name get the asked default.
template <class AddRules, class Listed>
int load_per_arch(uint32_t default_action, const char *skip_message, AddRules &&add_rules, Listed &&listed) {
        // Worked out once, as it depends only on the action asked for and is the same for each
        // architecture.
        uint32_t filter_default = filter_default_action(default_action);

        for (uint32_t arch : seccomp_local_archs) {
                if (arch == SECCOMP_LOCAL_ARCH_END)
                        break;
                // seccomp_restrict_archs() has already shut this ABI out, so a filter for it would
                // never decide anything. Only this entry is skipped; those after it still count.
                if (arch == SECCOMP_LOCAL_ARCH_BLOCKED)
                        continue;

                // A new context in each round, freed at the end of it whether or not it was
                // loaded. The kernel keeps its own copy of a loaded filter.
                OwnedSeccompFilter ctx;
                if (int r = seccomp_init_for_arch(ctx.put(), arch, filter_default); r < 0)
                        return r;
                // An error while adding rules ends the whole load, unlike in install_per_arch(),
                // which skips the architecture. Filters loaded in earlier rounds stay in force.
                if (int r = add_rules(ctx.get()); r < 0)
                        return r;
                // Needed only when the default was replaced. When both are equal, for example when
                // ENOSYS itself was asked for, libseccomp would refuse rules that repeat the
                // filter's own default action. This step comes after add_rules() because listed()
                // may look at what that call added.
                if (filter_default != default_action)
                        if (int r = add_known_completion(ctx.get(), default_action, listed); r < 0)
                                return r;
                if (int r = load_filter(ctx.get(), arch, skip_message); r < 0)
                        return r;
        }
        return 0;
}

// A rule for one call; a call this architecture lacks (-EDOM) is skipped, logged only if asked.
int add_rule(scmp_filter_ctx ctx, uint32_t action, int nr, const char *name, bool log_missing) {
        // The exact variant fails when the rule cannot be added just as given, rather than letting
        // libseccomp adjust it for the architecture.
        int r = seccomp_rule_add_exact(ctx, action, nr, 0);
        if (r >= 0)
                return 0;
        // The group table serves many architectures, so a call that this one lacks is normal. Any
        // other error is logged even without log_missing and handed to the caller.
        bool ignore = r == -EDOM;
        if (!ignore || log_missing)
                log_debug_errno(r, "Failed to add rule for system call %s() / %d%s: %m", name, nr,
                                ignore ? ", ignoring" : "");
        return ignore ? 0 : r;
}

} // namespace

const char *seccomp_arch_to_string(uint32_t c) {
        for (const ArchName &a : arch_names)
                if (a.arch == c)
                        return a.name;
        // No entry has this token. The result goes to the caller as a null pointer, not as a
        // placeholder text.
        return nullptr;
}

int seccomp_arch_from_string(const char *n, uint32_t *ret) {
        // Answered like an unknown name; *ret is not touched on either path.
        if (!n)
                return -EINVAL;
        for (const ArchName &a : arch_names)
                if (streq(a.name, n)) {
                        *ret = a.arch;
                        return 0;
                }
        return -EINVAL;
}

const SyscallFilterSet *syscall_filter_set_find(const char *name) {
        // The "@" is part of the stored names, so "clock" without it is not found. Callers use the
        // same first character to tell groups from single calls.
        if (isempty(name) || name[0] != '@')
                return nullptr;
        // A linear search is enough here: the table has a few dozen entries and is consulted while
        // filters are built, not while they run.
        for (const SyscallFilterSet &s : syscall_filter_sets)
                if (streq(s.name, name))
                        return &s;
        return nullptr;
}

int seccomp_init_for_arch(scmp_filter_ctx *ret, uint32_t arch, uint32_t default_action) {
        // A fresh context already contains the native architecture, which is why the native case
        // needs no further step.
        OwnedSeccompFilter ctx{seccomp_init(default_action)};
        if (!ctx)
                return -ENOMEM;

        // For SCMP_ARCH_X86 in an x86-64 process, x86 is added and x86-64 removed, so the filter
        // covers x86 alone. A token equal to the native one must not come here: the removal would
        // take away the only architecture.
        if (arch != SCMP_ARCH_NATIVE && arch != seccomp_arch_native()) {
                // Added first, so that the context never has no architecture at all.
                if (int r = seccomp_arch_add(ctx.get(), arch); r < 0 && r != -EEXIST)
                        return r;
                // With the native ABI left in, its calls would be judged by this filter as well,
                // in addition to the one made for it.
                if (int r = seccomp_arch_remove(ctx.get(), seccomp_arch_native()); r < 0)
                        return r;
        }

        // Each filter speaks for one ABI and lets calls of the others through, as those have
        // filters of their own. With libseccomp's default action the first filter loaded would
        // stop all other ABIs.
        if (int r = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW); r < 0)
                return r;
        // libseccomp would otherwise set the no-new-privileges flag of the process while loading.
        // It is left to the caller, so loading needs either CAP_SYS_ADMIN or the flag set
        // beforehand; without both it fails with EACCES.
        if (int r = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 0); r < 0)
                return r;
        // A debugging aid only. A libseccomp or kernel without this attribute still gives a
        // working filter, so the error is not passed on.
        if (getenv_bool("VEXMORA_LOG_SECCOMP") > 0)
                if (int r = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_LOG, 1); r < 0)
                        log_debug_errno(r, "Failed to enable seccomp event logging: %m");

        *ret = ctx.release();
        return 0;
}

bool is_seccomp_available(void) {
        // -1 means not asked yet. The answer is kept for the process, so later changes of the
        // environment variable have no effect.
        static int cached = -1;
        if (cached >= 0)
                return cached;

        int b = secure_getenv_bool("VEXMORA_SECCOMP");
        // The variable can only switch filters off. A true value does not skip the probe below, so
        // it cannot claim support that the kernel lacks.
        if (b == 0)
                return (cached = false);
        // -ENXIO is passed over quietly, as the result for a variable that is not set. Other
        // errors are mentioned, and then the probe decides.
        if (b < 0 && b != -ENXIO)
                log_debug("Failed to parse $VEXMORA_SECCOMP value, ignoring.");

        // A filter-mode request with a NULL program fails with EFAULT exactly where filters work.
        cached = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 &&
                 prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) < 0 && errno == EFAULT;
        return cached;
}

uint32_t scmp_act_kill_process(void) {
        // Killing the whole process needs libseccomp API level 3 or higher. Below that the older
        // action is used, which ends only the thread that made the call.
        return seccomp_api_get() >= 3 ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_KILL;
}

int seccomp_add_syscall_filter_item(scmp_filter_ctx ctx, const char *name, uint32_t action, char **exclude,
                                    bool log_missing, char ***added) {
        // Tested for groups and single calls alike, and again at each level of the recursion:
        // excluding "@clock" drops the reference as a whole, excluding "settimeofday" drops that
        // one call from whichever group names it.
        if (strv_contains(exclude, name))
                return 0;

        if (name[0] == '@') {
                const SyscallFilterSet *set = syscall_filter_set_find(name);
                // An unknown group is an error, while an unknown call further down is skipped: the
                // groups are all in the table here, but calls depend on the libseccomp in use.
                if (!set)
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Filter set %s is not known!", name);
                // Members may be groups themselves: "@system-service" names "@default", which
                // names "@sandbox". Nothing here detects loops, so the table must stay free of
                // groups that reach themselves again.
                for (const char *member : nulstr_range(set->value))
                        if (int r = seccomp_add_syscall_filter_item(ctx, member, action, exclude, log_missing, added);
                            r < 0)
                                return r;
                return 0;
        }

        int nr = seccomp_syscall_resolve_name(name);
        // This libseccomp has never heard of the name, so no rule can be made. Names it knows from
        // other architectures get a pseudo number instead and go on to add_rule().
        if (nr == __NR_SCMP_ERROR) {
                if (log_missing)
                        log_debug("System call %s is not known, ignoring.", name);
                return 0;
        }

        if (int r = add_rule(ctx, action, nr, name, log_missing); r < 0)
                return r;

        // Records the name even when add_rule() skipped the call as missing on this architecture.
        // It was named by the list, so the completion must not treat it as unlisted.
        if (added && strv_extend(added, name) < 0)
                return -ENOMEM;
        return 0;
}

int seccomp_load_syscall_filter_set(uint32_t default_action, const SyscallFilterSet *set, uint32_t action,
                                    bool log_missing) {
        // Lives across all rounds of the loader, because the two functions below share it: the
        // first fills it and the second answers from it.
        OwnedStrv added;
        return load_per_arch(
                default_action, "Failed to install filter set for architecture %s, skipping: %m",
                [&](scmp_filter_ctx ctx) {
                        // Starts empty for each architecture; otherwise the names of earlier
                        // rounds would pile up in the list.
                        added = OwnedStrv{};
                        // Passing the group's name instead of its members lets the recursive
                        // function do the expansion. There are no exclusions here, hence the null
                        // pointer.
                        if (int r = seccomp_add_syscall_filter_item(ctx, set->name, action, nullptr, log_missing,
                                                                    added.put());
                            r < 0)
                                return log_debug_errno(r, "Failed to add filter set: %m");
                        return 0;
                },
                [&](const char *name, int) { return strv_contains(added.get(), name); });
}

int seccomp_load_syscall_filter_set_raw(uint32_t default_action, Hashmap *filter, uint32_t action, bool log_missing) {
        // No entries and everything allowed by default would give filters that decide nothing. An
        // empty map with a refusing default is still loaded: it is an allow list that permits
        // nothing.
        if (hashmap_isempty(filter) && default_action == SCMP_ACT_ALLOW)
                return 0;

        return load_per_arch(
                default_action, "Failed to install system call filter for architecture %s, skipping: %m",
                [&](scmp_filter_ctx ctx) {
                        // Filled by seccomp_parse_syscall_filter() or seccomp_filter_set_add():
                        // the key is the call number plus one, the value an error number, the kill
                        // marker, or negative for an entry without an answer of its own.
                        for (auto [key, value] : hashmap_entries<intptr_t, intptr_t>(filter)) {
                                // Takes back the offset of one: key 1 is call number 0, which is
                                // read() on x86-64.
                                int nr = static_cast<int>(key) - 1, error = static_cast<int>(value);
                                // The kill marker comes first, so it holds even in a logging
                                // filter. Then a logging filter logs whatever error an entry
                                // names, and an entry with a negative value gets the list's
                                // action. In an allow list an entry with value 13 thus becomes a
                                // refusal with error 13 among permitted calls. Sixteen bits are
                                // what a filter can return as an error.
                                uint32_t a = error == SECCOMP_ERROR_NUMBER_KILL    ? scmp_act_kill_process()
                                             : action == SCMP_ACT_LOG || error < 0 ? action
                                                                                   : SCMP_ACT_ERRNO(error & 0xffff);
                                // The number was resolved for the native ABI, so its name is
                                // looked up there too, whichever architecture the filter is for.
                                // The name serves only the log message.
                                if (int r = add_rule(ctx, a, nr, syscall_name(SCMP_ARCH_NATIVE, nr).get(), log_missing);
                                    r < 0)
                                        return r;
                        }
                        return 0;
                },
                [&](const char *, int nr) { return hashmap_contains(filter, INT_TO_PTR(nr + 1)); });
}

int seccomp_parse_syscall_filter(const char *name, int errno_num, Hashmap *filter, SeccompParseFlags flags,
                                 const char *unit, const char *filename, unsigned line) {
        // With invert equal to allow_list the entry goes against the kind of the list and normally
        // takes a call out; with the two different it puts one in.
        bool invert = flags & SECCOMP_PARSE_INVERT, allow_list = flags & SECCOMP_PARSE_ALLOW_LIST;
        // The level matters only for names that are skipped. Names that are refused return -EINVAL
        // without a message, and the caller has to report them.
        int level = flags & SECCOMP_PARSE_LOG ? LOG_WARNING : LOG_DEBUG;

        // An error number says how a call is to be refused, so it makes sense only for an inverted
        // entry. Checked before anything is changed.
        if (!invert && errno_num >= 0)
                return -EINVAL;

        if (name[0] == '@') {
                const SyscallFilterSet *set = syscall_filter_set_find(name);
                if (!set) {
                        // Strict callers get the error, permissive ones a message and an unchanged
                        // map.
                        if (!(flags & SECCOMP_PARSE_PERMISSIVE))
                                return -EINVAL;
                        log_syntax(unit, level, filename, line, 0, "Unknown system call group, ignoring: %s", name);
                        return 0;
                }
                // Only the top-level entry is the user's own. A member may be a call libseccomp cannot name
                // (the table serves every architecture and kernel): skipped, never a reason to refuse the group.
                for (const char *member : nulstr_range(set->value))
                        if (int r = seccomp_parse_syscall_filter(
                                    member, errno_num, filter, (flags & ~SECCOMP_PARSE_LOG) | SECCOMP_PARSE_PERMISSIVE,
                                    unit, filename, line);
                            r < 0)
                                return r;
                return 0;
        }

        int nr = seccomp_syscall_resolve_name(name);
        // Only a name that libseccomp does not know at all ends here. A call that merely does not
        // exist on the native ABI has a pseudo number and is stored; the loader then skips it
        // where it is missing.
        if (nr == __NR_SCMP_ERROR) {
                if (!(flags & SECCOMP_PARSE_PERMISSIVE))
                        return -EINVAL;
                log_syntax(unit, level, filename, line, 0, "System call %s is not known, ignoring.", name);
                return 0;
        }

        // Stored when the entry agrees with the list, or when it refuses with an error number of
        // its own. Example for an allow list: a plain "read" is stored with -1, an inverted "read"
        // without a number is removed, and an inverted "read" with 13 is stored with 13, so that
        // the loader refuses it with that error.
        if (invert != allow_list || (invert && errno_num >= 0)) {
                // Plus one, because call number 0 would otherwise be a null key. Readers of the
                // map must apply the same offset. A later entry for the same call replaces the
                // value of the earlier one, so the order of the entries counts.
                int r = hashmap_replace(filter, INT_TO_PTR(nr + 1), INT_TO_PTR(errno_num));
                if (r == -ENOMEM)
                        return flags & SECCOMP_PARSE_LOG ? log_oom() : -ENOMEM;
                // A positive result of the map is turned into 0, so that callers see only 0 or an
                // error.
                return r < 0 ? r : 0;
        }
        // Taking out a call that was never in the map is fine: the result is not looked at.
        hashmap_remove(filter, INT_TO_PTR(nr + 1));
        return 0;
}

int seccomp_filter_set_add_by_name(Hashmap *filter, bool add, const char *name) {
        if (name[0] == '@') {
                const SyscallFilterSet *set = syscall_filter_set_find(name);
                // Another error than the parser's -EINVAL. An unknown single call, by contrast, is
                // logged and skipped.
                if (!set)
                        return -ENXIO;
                // The two functions call each other: this one resolves a name and
                // seccomp_filter_set_add() walks the members, down to single calls.
                return seccomp_filter_set_add(filter, add, set);
        }

        int nr = seccomp_syscall_resolve_name(name);
        if (nr == __NR_SCMP_ERROR) {
                log_debug("System call %s is not known, ignoring.", name);
                return 0;
        }
        if (!add) {
                hashmap_remove(filter, INT_TO_PTR(nr + 1));
                return 0;
        }
        // The value -1 means no error number of its own, so the raw loader gives the call the
        // action of the whole list.
        return hashmap_put(filter, INT_TO_PTR(nr + 1), INT_TO_PTR(-1));
}

int seccomp_filter_set_add(Hashmap *filter, bool add, const SyscallFilterSet *set) {
        // Stops at the first error. Members handled before it stay added or removed, so after a
        // failure the map may be half changed.
        for (const char *member : nulstr_range(set->value))
                if (int r = seccomp_filter_set_add_by_name(filter, add, member); r < 0)
                        return r;
        return 0;
}

int parse_syscall_and_errno(const char *in, char **name, int *error) {
        const char *colon = strchr(in, ':');
        // Stays -1 when there is no colon, which the parser and the loader read as "no error
        // number given".
        int e = -1;
        if (colon) {
                // "mount:kill" gives the kill marker; any other text after the first colon must be
                // an error that parse_errno() accepts.
                e = streq(colon + 1, "kill") ? SECCOMP_ERROR_NUMBER_KILL : parse_errno(colon + 1);
                // Also shows that the kill marker has to be a non-negative number: a negative one
                // would be returned as a parse error.
                if (e < 0)
                        return e;
        }

        // Length of the part before the colon: for "mount:EPERM" it is 5, and without a colon it
        // is the whole text.
        size_t n = colon ? static_cast<size_t>(colon - in) : strlen(in);
        // Catches the empty text and ":EPERM" alike. The name is not checked any further here;
        // resolving it is left to the filter parser.
        if (n == 0)
                return -EINVAL;
        // The caller owns the copy. Both results are written only after this last step that can
        // fail, so an error leaves them untouched.
        char *s = strndup(in, n);
        if (!s)
                return -ENOMEM;

        *name = s;
        *error = e;
        return 0;
}

int parse_syscall_archs(char **l, Set **ret_archs) {
        // An empty list gives no set and not an empty one, so callers must be ready for a null
        // pointer together with 0.
        if (strv_isempty(l)) {
                *ret_archs = nullptr;
                return 0;
        }

        // Owned here until the end, so an unknown name in the middle of the list frees what was
        // collected.
        OwnedSet archs{set_new(nullptr)};
        if (!archs)
                return -ENOMEM;
        for (char *name : strv_range(l)) {
                uint32_t a;
                if (seccomp_arch_from_string(name, &a) < 0)
                        return -EINVAL;
                // Plus one, because SCMP_ARCH_NATIVE is 0 and would otherwise be a null entry.
                // seccomp_restrict_archs() looks entries up with the same offset. A name given
                // twice is stored once.
                if (set_put(archs.get(), UINT_TO_PTR(a + 1)) < 0)
                        return -ENOMEM;
        }
        *ret_archs = archs.release();
        return 0;
}

namespace {

// The common shape of the restrictions: one filter per local architecture that wanted() accepts,
// defaulting to allow. add_rules() fills it and returns < 0 to skip the architecture (having logged
// why). Returns how many filters were loaded, or the error of a context or a fatal load.
template <class Wanted, class AddRules>
int install_per_arch(const char *install_message, Wanted &&wanted, AddRules &&add_rules) {
        // Counts filters that the kernel accepted. seccomp_memory_deny_write_execute() hands this
        // number to its caller; the other restrictions reduce it to 0.
        int loaded = 0;
        for (uint32_t arch : seccomp_local_archs) {
                if (arch == SECCOMP_LOCAL_ARCH_END)
                        break;
                // Skips ABIs that are already shut out and those for which the restriction has no
                // rules. The latter stay unfiltered by this restriction.
                if (arch == SECCOMP_LOCAL_ARCH_BLOCKED || !wanted(arch))
                        continue;

                OwnedSeccompFilter ctx;
                // Allowed by default, so the rules only take calls away. Several restrictions can
                // therefore be loaded one after the other, in whatever order, and each keeps its
                // effect.
                if (int r = seccomp_init_for_arch(ctx.put(), arch, SCMP_ACT_ALLOW); r < 0)
                        return r;
                // The half-filled context is dropped and the next architecture tried: a partly
                // built filter is not loaded unless add_rules() itself decides that what it has is
                // enough.
                if (add_rules(ctx.get(), arch) < 0)
                        continue;

                int r = seccomp_load(ctx.get());
                // Ends the loop even if earlier filters were loaded; those stay in force although
                // the caller sees an error.
                if (seccomp_load_error_is_fatal(r))
                        return r;
                if (r < 0) {
                        log_debug_errno(r, install_message, seccomp_arch_to_string(arch));
                        continue;
                }
                loaded++;
        }
        return loaded;
}

// For restrictions whose calls are to be filtered on each local ABI that is still open.
constexpr auto every_arch = [](uint32_t) { return true; };

// The restrictions other than MemoryDenyWriteExecute= report no count.
int error_or_zero(int r) {
        // Drops the number of loaded filters. A result of 0 therefore also covers the case in
        // which every architecture was skipped, which only the debug log tells.
        return r < 0 ? r : 0;
}

int resolve(const char *name) {
        // Gives the native number, or a negative pseudo number for a call that only other ABIs
        // have. libseccomp translates it to the architecture of the filter when the rule is added,
        // so one lookup serves all filters.
        return seccomp_syscall_resolve_name(name);
}

// A rule failing with EPERM, logged when it cannot be added.
int add_seccomp_syscall_filter(scmp_filter_ctx ctx, uint32_t arch, int nr, unsigned n_arg_cnt,
                               struct scmp_arg_cmp arg) {
        // Passes the address of the single comparison. With a count of 0 it is not looked at, and
        // the rule then refuses the call whatever its arguments are.
        int r = seccomp_rule_add_exact_array(ctx, SCMP_ACT_ERRNO(EPERM), nr, n_arg_cnt, &arg);
        if (r < 0)
                log_debug_errno(r, "Failed to add %s() rule for architecture %s, skipping: %m",
                                syscall_name(arch, nr).get(), seccomp_arch_to_string(arch));
        return r;
}

// Takes the call by name and, unlike the overload above that takes a number, neither logs nor
// forgives anything: a call missing on the architecture comes back as an error, and the caller
// decides what that means.
int add_rule(scmp_filter_ctx ctx, uint32_t action, const char *call, std::initializer_list<scmp_arg_cmp> args = {}) {
        // All comparisons in one rule must hold for it to match. Alternatives therefore need rules
        // of their own, as with the two open() rules for files with a name and without one.
        return seccomp_rule_add_exact_array(ctx, action, resolve(call), static_cast<unsigned>(args.size()),
                                            args.begin());
}

// The kernel's own O_TMPFILE bit: the C library's O_TMPFILE carries O_DIRECTORY too, whose value
// differs between processors.
constexpr unsigned long o_tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;

// Refuses every way to make a file with the mode bits m, or to give them to one.
int seccomp_restrict_sxid(scmp_filter_ctx ctx, unsigned long m) {
        // The args member only refers to its comparisons and does not hold them. They live as long
        // as the rules array below, so a Rule must not be kept beyond this function.
        struct Rule {
                const char *call;
                uint32_t action;
                std::initializer_list<scmp_arg_cmp> args;
        };
        // Masked comparison: the bits of m must be set, the others do not matter. With m = 04000,
        // chmod() to 04755 is refused and to 0755 allowed. The position of the mode differs: the
        // calls that take a directory descriptor have it one place later.
        const Rule rules[] = {
                {"chmod", SCMP_ACT_ERRNO(EPERM), {SCMP_A1(SCMP_CMP_MASKED_EQ, m, m)}},
                {"fchmod", SCMP_ACT_ERRNO(EPERM), {SCMP_A1(SCMP_CMP_MASKED_EQ, m, m)}},
                {"fchmodat", SCMP_ACT_ERRNO(EPERM), {SCMP_A2(SCMP_CMP_MASKED_EQ, m, m)}},
                {"fchmodat2", SCMP_ACT_ERRNO(EPERM), {SCMP_A2(SCMP_CMP_MASKED_EQ, m, m)}},
                {"mkdir", SCMP_ACT_ERRNO(EPERM), {SCMP_A1(SCMP_CMP_MASKED_EQ, m, m)}},
                {"mkdirat", SCMP_ACT_ERRNO(EPERM), {SCMP_A2(SCMP_CMP_MASKED_EQ, m, m)}},
                {"mknod", SCMP_ACT_ERRNO(EPERM), {SCMP_A1(SCMP_CMP_MASKED_EQ, m, m)}},
                {"mknodat", SCMP_ACT_ERRNO(EPERM), {SCMP_A2(SCMP_CMP_MASKED_EQ, m, m)}},
                {"open",
                 SCMP_ACT_ERRNO(EPERM),
                 {SCMP_A1(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT), SCMP_A2(SCMP_CMP_MASKED_EQ, m, m)}},
                {"openat",
                 SCMP_ACT_ERRNO(EPERM),
                 {SCMP_A2(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT), SCMP_A3(SCMP_CMP_MASKED_EQ, m, m)}},
                // An unnamed file made with the bits is linked into place later: refuse it as well.
                {"open",
                 SCMP_ACT_ERRNO(EPERM),
                 {SCMP_A1(SCMP_CMP_MASKED_EQ, o_tmpfile_bit, o_tmpfile_bit), SCMP_A2(SCMP_CMP_MASKED_EQ, m, m)}},
                {"openat",
                 SCMP_ACT_ERRNO(EPERM),
                 {SCMP_A2(SCMP_CMP_MASKED_EQ, o_tmpfile_bit, o_tmpfile_bit), SCMP_A3(SCMP_CMP_MASKED_EQ, m, m)}},
                // Its flags and mode lie in memory a filter cannot read.
                {"openat2", SCMP_ACT_ERRNO(ENOSYS), {}},
                {"creat", SCMP_ACT_ERRNO(EPERM), {SCMP_A1(SCMP_CMP_MASKED_EQ, m, m)}},
        };

        int r = 0;
        // Many of these calls do not exist everywhere; arm64, for instance, has no chmod() or
        // open(). One rule that could be added is enough to make the filter worth loading.
        bool any = false;
        for (const Rule &rule : rules) {
                // A failure does not stop the loop, as the remaining calls can still be refused.
                r = add_rule(ctx, rule.action, rule.call, rule.args);
                if (r < 0)
                        log_debug_errno(r, "Failed to add filter for %s: %m", rule.call);
                else
                        any = true;
        }
        // Fails only when not a single rule was accepted, and then with the error of the last one
        // tried.
        return any ? 0 : r;
}

// Makes opening with flag fail with EINVAL.
void block_open_flag(scmp_filter_ctx ctx, unsigned long flag) {
        // The flags are the second argument of open() and the third of openat(). Each rule is
        // tried on its own, because some architectures have only openat().
        if (int r = add_rule(ctx, SCMP_ACT_ERRNO(EINVAL), "open", {SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)}); r < 0)
                log_debug_errno(r, "Failed to add filter for open: %m");
        if (int r = add_rule(ctx, SCMP_ACT_ERRNO(EINVAL), "openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag)}); r < 0)
                log_debug_errno(r, "Failed to add filter for openat: %m");
        // openat2() takes its flags through a pointer, which a filter cannot follow. The call is
        // therefore refused as a whole, as if the kernel did not have it.
        if (int r = add_rule(ctx, SCMP_ACT_ERRNO(ENOSYS), "openat2"); r < 0)
                log_debug_errno(r, "Failed to add filter for openat2: %m");
}

// Stands for "all namespaces" in the decisions below: when all of these are retained no filter is
// loaded, and when none is retained setns() is refused entirely.
constexpr unsigned long namespace_flags_classic =
        CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUSER | CLONE_NEWUTS;
// The six flags from 0x02000000 to 0x40000000 add up to 0x7e000000, and CLONE_NEWNS adds
// 0x00020000.
static_assert(namespace_flags_classic == 0x7e020000);

// Rules for one architecture; retain holds the clone flags of the namespace types that stay
// permitted. A failed clone3() rule is only logged, while a failure further down gives up the
// architecture.
int add_namespace_rules(scmp_filter_ctx ctx, uint32_t arch, unsigned long retain) {
        // Its flags lie in memory a filter cannot read: callers fall back to clone().
        if (int r = seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(ENOSYS), resolve("clone3"), 0); r < 0)
                log_debug_errno(r, "Failed to add clone3() rule for architecture %s, ignoring: %m",
                                seccomp_arch_to_string(arch));

        // With no type left to permit, a single rule without arguments covers setns() and the loop
        // does not need to add one per type.
        bool block_setns = (retain & namespace_flags_classic) == 0;
        // A type of 0 tells setns() to join whatever namespace the descriptor refers to. The
        // filter cannot see which that is, so when only some types are forbidden this form must be
        // refused, or it would get round the rules per type.
        int r = block_setns ? seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(EPERM), resolve("setns"), 0)
                            : add_rule(ctx, SCMP_ACT_ERRNO(EPERM), "setns", {SCMP_A1(SCMP_CMP_EQ, 0)});
        if (r < 0)
                return log_debug_errno(r, "Failed to add setns() rule for architecture %s, skipping: %m",
                                       seccomp_arch_to_string(arch));

        // On these two the first two arguments of the raw clone() call are swapped, so the flags
        // come second.
        bool s390 = arch_in(arch, {SCMP_ARCH_S390, SCMP_ARCH_S390X});
        for (int t = 0; t < _NAMESPACE_TYPE_MAX; t++) {
                unsigned long f = namespace_info[t].clone_flag;
                // Retained types get no rule and thus fall to the default of the filter, which
                // allows them.
                if (retain & f) {
                        log_debug("Permitting %s.", namespace_info[t].proc_name);
                        continue;
                }

                // Tests one bit and ignores the rest. With only the network type retained,
                // unshare(CLONE_NEWNET | CLONE_NEWUTS) is refused by the rule for CLONE_NEWUTS,
                // although half of the request would be permitted.
                if ((r = add_rule(ctx, SCMP_ACT_ERRNO(EPERM), "unshare", {SCMP_A0(SCMP_CMP_MASKED_EQ, f, f)})) < 0)
                        return log_debug_errno(r, "Failed to add unshare() rule for architecture %s, skipping: %m",
                                               seccomp_arch_to_string(arch));
                // The same test for processes created directly in a new namespace. Without it,
                // forbidding unshare() alone would leave that way open.
                r = add_rule(ctx, SCMP_ACT_ERRNO(EPERM), "clone",
                             {s390 ? SCMP_A1(SCMP_CMP_MASKED_EQ, f, f) : SCMP_A0(SCMP_CMP_MASKED_EQ, f, f)});
                if (r < 0)
                        return log_debug_errno(r, "Failed to add clone() rule for architecture %s, skipping: %m",
                                               seccomp_arch_to_string(arch));
                // The rule before the loop has already refused setns() for all types.
                if (block_setns)
                        continue;
                if ((r = add_rule(ctx, SCMP_ACT_ERRNO(EPERM), "setns", {SCMP_A1(SCMP_CMP_MASKED_EQ, f, f)})) < 0)
                        return log_debug_errno(r, "Failed to add setns() rule for architecture %s, skipping: %m",
                                               seccomp_arch_to_string(arch));
        }
        return 0;
}

} // namespace

int seccomp_restrict_namespaces(unsigned long retain) {
        // The text is built only when it will be printed. If building it fails, "n/a" is logged
        // and the restriction goes on.
        if (log_get_max_level() >= LOG_DEBUG) {
                OwnedStr s;
                (void) namespace_flags_to_string(retain, s.put());
                log_debug("Restricting namespace to: %s.", isempty(s.get()) ? "n/a" : s.get());
        }

        // Nothing to forbid, so no filter is loaded and no privilege is needed. retain = 0 goes
        // the other way and forbids each type in the table.
        if (FLAGS_SET(retain, namespace_flags_classic))
                return 0;

        return error_or_zero(install_per_arch(
                "Failed to install namespace restriction rules for architecture %s, skipping: %m", every_arch,
                [&](scmp_filter_ctx ctx, uint32_t arch) { return add_namespace_rules(ctx, arch, retain); }));
}

int seccomp_protect_sysctl(void) {
        return error_or_zero(install_per_arch(
                "Failed to install sysctl protection rules for architecture %s, skipping: %m",
                [](uint32_t arch) {
                        // These ABIs never had the _sysctl() call, so there is nothing to refuse
                        // on them.
                        return !arch_in(arch, {SCMP_ARCH_X32, SCMP_ARCH_AARCH64, SCMP_ARCH_RISCV64});
                },
                [](scmp_filter_ctx ctx, uint32_t arch) {
                        // Concerns only the old binary call. Settings under /proc/sys are plain
                        // files, which this filter does not touch.
                        int r = seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(EPERM), resolve("_sysctl"), 0);
                        if (r < 0)
                                log_debug_errno(r, "Failed to add _sysctl() rule for architecture %s, skipping: %m",
                                                seccomp_arch_to_string(arch));
                        return r;
                }));
}

int seccomp_protect_syslog(void) {
        return error_or_zero(install_per_arch(
                "Failed to install syslog protection rules for architecture %s, skipping %m", every_arch,
                [](scmp_filter_ctx ctx, uint32_t arch) {
                        // This is the system call that reads and controls the kernel's log buffer.
                        // The C library function syslog() is something else and keeps working, as
                        // it writes to a socket.
                        int r = seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(EPERM), resolve("syslog"), 0);
                        if (r < 0)
                                log_debug_errno(r, "Failed to add syslog() rule for architecture %s, skipping %m",
                                                seccomp_arch_to_string(arch));
                        return r;
                }));
}

namespace {

int add_address_family_rules(scmp_filter_ctx ctx, Set *families, bool allow_list) {
        // The error a kernel gives for a family it does not support, which programs that try
        // several families already handle.
        uint32_t action = SCMP_ACT_ERRNO(EAFNOSUPPORT);
        int nr = resolve("socket");

        // For a deny list one rule per listed family is enough. An empty list adds no rules, and
        // the filter then allows everything.
        if (!allow_list) {
                for (void *p : set_items(families))
                        if (int r = seccomp_rule_add_exact(ctx, action, nr, 1, SCMP_A0(SCMP_CMP_EQ, PTR_TO_UINT(p)));
                            r < 0)
                                return r;
                return 0;
        }

        // Lowest and highest permitted family. A rule may compare the same argument only once, so
        // "not one of these" cannot be one rule; it is put together from the two ends and the
        // gaps. With families 1, 2 and 10, everything below 1 and above 10 is refused, then 3 to 9
        // one by one.
        int first = 0, last = 0;
        // Starts at 1 because 0 is AF_UNSPEC. The items are the family numbers themselves, without
        // the offset of one used for system calls and architectures.
        for (int af = 1; af < af_max(); af++)
                if (set_contains(families, INT_TO_PTR(af))) {
                        if (first == 0)
                                first = af;
                        last = af;
                }
        // None permitted, so socket() is refused whatever its arguments are. Without this case the
        // range rules would start from 0 as if it were a family that was found.
        if (first == 0)
                return seccomp_rule_add_exact(ctx, action, nr, 0);

        if (int r = seccomp_rule_add_exact(ctx, action, nr, 1, SCMP_A0(SCMP_CMP_LT, static_cast<scmp_datum_t>(first)));
            r < 0)
                return r;
        // Also catches families that this program does not know, which the loop below cannot name
        // because it ends at af_max().
        if (int r = seccomp_rule_add_exact(ctx, action, nr, 1, SCMP_A0(SCMP_CMP_GT, static_cast<scmp_datum_t>(last)));
            r < 0)
                return r;
        // Fills the gaps between the two ends. Families outside them get a rule of their own as
        // well, which agrees with the range rules.
        for (int af = 1; af < af_max(); af++)
                if (!set_contains(families, INT_TO_PTR(af)))
                        if (int r = seccomp_rule_add_exact(ctx, action, nr, 1,
                                                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(af)));
                            r < 0)
                                return r;
        return 0;
}

} // namespace

int seccomp_restrict_address_families(Set *address_families, bool allow_list) {
        // Elsewhere socket() may be multiplexed through socketcall(), whose arguments a filter cannot see.
        auto filtered = [](uint32_t arch) {
                // A positive list: on an architecture that is not named here, such as 32-bit x86,
                // the restriction adds no filter and socket() stays open.
                return arch_in(arch,
                               {SCMP_ARCH_ARM, SCMP_ARCH_X32, SCMP_ARCH_X86_64, SCMP_ARCH_AARCH64, SCMP_ARCH_RISCV64,
                                SCMP_ARCH_MIPS64, SCMP_ARCH_MIPS64N32, SCMP_ARCH_MIPSEL64, SCMP_ARCH_MIPSEL64N32});
        };
        return error_or_zero(install_per_arch(
                "Failed to install socket family rules for architecture %s, skipping: %m", filtered,
                [&](scmp_filter_ctx ctx, uint32_t arch) {
                        int r = add_address_family_rules(ctx, address_families, allow_list);
                        // The error is passed on after logging, which makes install_per_arch()
                        // skip this architecture. A filter with only part of the family rules is
                        // not loaded.
                        if (r < 0)
                                log_debug_errno(r, "Failed to add socket() rule for architecture %s, skipping: %m",
                                                seccomp_arch_to_string(arch));
                        return r;
                }));
}

int seccomp_restrict_realtime_full(int error_code) {
        assert(error_code > 0);
        // The highest policy number that stays permitted. Lower ones are judged one by one, and
        // everything above is covered by one comparison.
        constexpr int max_policy = SCHED_IDLE;
        // Only 16 bits fit into a filter's error value.
        uint32_t action = SCMP_ACT_ERRNO(error_code & 0xffff);

        return error_or_zero(install_per_arch(
                "Failed to install realtime protection rules for architecture %s, skipping: %m", every_arch,
                [&](scmp_filter_ctx ctx, uint32_t arch) {
                        int nr = resolve("sched_setscheduler");
                        // Refuses 1 (SCHED_FIFO), 2 (SCHED_RR) and 4. The bound itself is
                        // SCHED_IDLE, which is permitted, so the loop can stop before it.
                        for (int p = 0; p < max_policy; p++) {
                                if (IN_SET(p, SCHED_OTHER, SCHED_BATCH, SCHED_IDLE))
                                        continue;
                                // Logged without giving up: the remaining policies are still worth
                                // refusing. Only the two rules after the loop decide whether the
                                // filter is loaded.
                                if (int r = seccomp_rule_add_exact(ctx, action, nr, 1,
                                                                   SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(p)));
                                    r < 0)
                                        log_debug_errno(
                                                r, "Failed to add scheduler rule for architecture %s, skipping: %m",
                                                seccomp_arch_to_string(arch));
                        }
                        // Covers SCHED_DEADLINE (6) and numbers that later kernels may add. A
                        // permitted policy combined with SCHED_RESET_ON_FORK is far above 5 as
                        // well and is refused too.
                        int r = seccomp_rule_add_exact(ctx, action, nr, 1, SCMP_A1(SCMP_CMP_GT, max_policy));
                        // The policy of sched_setattr() lies in memory a filter cannot read, so the call
                        // is refused whatever it asks for.
                        if (r >= 0)
                                r = seccomp_rule_add_exact(ctx, action, resolve("sched_setattr"), 0);
                        // Reports whichever of the last two rules failed. When the first fails the
                        // second is not tried.
                        if (r < 0)
                                log_debug_errno(r, "Failed to add scheduler rule for architecture %s, skipping: %m",
                                                seccomp_arch_to_string(arch));
                        return r;
                }));
}

namespace {

// How one architecture maps memory; filled by mdwe_calls() and turned into rules by
// add_mdwe_rules().
struct MdweCalls {
        const char *filter; // the mapping call whose protection is checked
        const char *block;  // a mapping call refused outright, or NULL
        // Whether shmat() gets a rule of its own on this architecture.
        bool shmat;
};

// Which calls map memory on arch; false for an architecture that is not handled.
bool mdwe_calls(uint32_t arch, MdweCalls *ret) {
        switch (arch) {
        // The older mmap() of these two takes its arguments through a pointer, where a filter
        // cannot see the protection. It is refused completely and only mmap2() remains.
        case SCMP_ARCH_X86:
        case SCMP_ARCH_S390:
                *ret = {"mmap2", "mmap", false};
                return true;
        case SCMP_ARCH_PPC:
        case SCMP_ARCH_PPC64:
        case SCMP_ARCH_PPC64LE:
        case SCMP_ARCH_S390X:
                *ret = {"mmap", nullptr, false};
                return true;
        // Here the C library maps memory through mmap2(), so that is the call whose protection is
        // checked.
        case SCMP_ARCH_ARM:
                *ret = {"mmap2", nullptr, true};
                return true;
        case SCMP_ARCH_X86_64:
        case SCMP_ARCH_X32:
        case SCMP_ARCH_AARCH64:
        case SCMP_ARCH_RISCV64:
                *ret = {"mmap", nullptr, true};
                return true;
        default:
                // *ret is left unset, so callers must not read it after false.
                return false;
        }
}

int add_mdwe_rules(scmp_filter_ctx ctx, uint32_t arch) {
        MdweCalls calls;
        // Cannot fail here: install_per_arch() has asked the same function whether the
        // architecture is wanted before it calls this one.
        assert_se(mdwe_calls(arch, &calls));
        // Used as a mask: both bits must be set to match, so a mapping that is only writable or
        // only executable still passes.
        constexpr unsigned long wx = PROT_EXEC | PROT_WRITE;

        // The protection is the third argument of mmap() and mmap2() alike. A failure gives up the
        // architecture, since the remaining rules would not be enough without this one.
        if (int r = add_seccomp_syscall_filter(ctx, arch, resolve(calls.filter), 1,
                                               SCMP_A2(SCMP_CMP_MASKED_EQ, wx, wx));
            r < 0)
                return r;
        // Count 0, so the call is refused whatever its arguments are.
        if (calls.block)
                if (int r = add_seccomp_syscall_filter(ctx, arch, resolve(calls.block), 0, {}); r < 0)
                        return r;
        // Stricter than the mapping rule: any request for PROT_EXEC is refused. The filter cannot
        // know whether the memory was writable before, and allowing it would let a program write
        // code first and make it executable afterwards.
        for (const char *call : {"mprotect", "pkey_mprotect"})
                if (int r = add_seccomp_syscall_filter(ctx, arch, resolve(call), 1,
                                                       SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
                    r < 0)
                        return r;
        // Shared memory is another way to get an executable view of pages that are writable
        // elsewhere, so attaching it with SHM_EXEC is refused.
        if (calls.shmat)
                if (int r = add_seccomp_syscall_filter(ctx, arch, resolve("shmat"), 1,
                                                       SCMP_A2(SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC));
                    r < 0)
                        return r;
        return 0;
}

} // namespace

int seccomp_memory_deny_write_execute(void) {
        // Only loaded filters count: an architecture whose filter the kernel refused is unprotected.
        int loaded = install_per_arch(
                "Failed to install MemoryDenyWriteExecute= rule for architecture %s, skipping: %m",
                [](uint32_t arch) {
                        MdweCalls calls;
                        // Only the answer is of interest here; the filled struct is thrown away
                        // and add_mdwe_rules() asks again.
                        return mdwe_calls(arch, &calls);
                },
                add_mdwe_rules);
        if (loaded == 0)
                log_debug("Failed to install any seccomp rules for MemoryDenyWriteExecute=.");
        // Positive when at least one ABI is covered, 0 when none is, negative after a fatal error.
        // A caller that needs the protection must not take 0 for success.
        return loaded;
}

int seccomp_restrict_archs(Set *archs) {
        // A single filter: libseccomp makes its bad-architecture action stop every ABI not added.
        OwnedSeccompFilter ctx{seccomp_init(SCMP_ACT_ALLOW)};
        if (!ctx)
                return -ENOMEM;

        // The context contains this architecture from the start, so it stays permitted whether or
        // not the set names it.
        uint32_t native = seccomp_arch_native();
        bool blocked_new = false;
        // By reference, because blocked entries are overwritten in the shared table. From then on
        // load_per_arch() and install_per_arch() pass over them, so calling this before the other
        // restrictions saves filters.
        for (uint32_t &arch : seccomp_local_archs) {
                if (arch == SECCOMP_LOCAL_ARCH_END)
                        break;
                // Blocked entries stay blocked: a later call with a wider set cannot open them
                // again, just as the kernel would not take back the filter.
                if (arch == SECCOMP_LOCAL_ARCH_BLOCKED || arch == native)
                        continue;

                // The same offset of one as in parse_syscall_archs(). The second case keeps x86-64
                // open for a native x32 process that permits x32, because x32 programs also rely
                // on x86-64 calls, for instance from the vDSO.
                bool allowed = set_contains(archs, UINT_TO_PTR(arch + 1)) ||
                               (native == SCMP_ARCH_X32 && arch == SCMP_ARCH_X86_64 &&
                                set_contains(archs, UINT_TO_PTR(SCMP_ARCH_X32 + 1)));
                if (!allowed) {
                        // Not added to the context either, so the filter loaded below stops calls
                        // made through this ABI.
                        arch = SECCOMP_LOCAL_ARCH_BLOCKED;
                        blocked_new = true;
                        continue;
                }
                if (int r = seccomp_arch_add(ctx.get(), arch); r < 0 && r != -EEXIST)
                        return r;
        }
        // Nothing was blocked that was not blocked before, so another filter would change nothing.
        // Calling this twice with the same set loads one filter.
        if (!blocked_new)
                return 0;

        // This context does not come from seccomp_init_for_arch(), so the no-new-privileges
        // setting has to be switched off here as well. The bad-architecture action is deliberately
        // not changed to allow, as it does the work of this filter.
        if (int r = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 0); r < 0)
                return r;
        int r = seccomp_load(ctx.get());
        // Judged as in the other loaders: only errors of the process as a whole reach the caller,
        // others are logged and 0 is returned.
        if (seccomp_load_error_is_fatal(r))
                return r;
        if (r < 0)
                log_debug_errno(r, "Failed to restrict system call architectures, skipping: %m");
        return 0;
}

int seccomp_lock_personality(unsigned long personality) {
        // This value asks personality() for the current setting and changes nothing, so it is no
        // personality that could be locked.
        if (personality == 0xffffffffUL)
                return -EINVAL;

        return error_or_zero(install_per_arch("Failed to enable personality lock for architecture %s, skipping: %m",
                                              every_arch, [&](scmp_filter_ctx ctx, uint32_t arch) {
                                                      // Refuses every argument that differs from the given
                                                      // one. Setting the locked value again still works,
                                                      // which helps programs that do so at start as a
                                                      // matter of course.
                                                      return add_seccomp_syscall_filter(
                                                              ctx, arch, resolve("personality"), 1,
                                                              SCMP_A0(SCMP_CMP_NE, personality));
                                              }));
}

int seccomp_protect_hostname(void) {
        return error_or_zero(install_per_arch(
                "Failed to apply hostname restrictions for architecture %s, skipping: %m", every_arch,
                [](scmp_filter_ctx ctx, uint32_t arch) {
                        // Both calls or neither: when one rule cannot be added, the architecture
                        // is skipped rather than half protected.
                        for (const char *call : {"sethostname", "setdomainname"})
                                if (int r = seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(EPERM), resolve(call), 0); r < 0)
                                        return log_debug_errno(
                                                r, "Failed to add %s() rule for architecture %s, skipping: %m", call,
                                                seccomp_arch_to_string(arch));
                        return 0;
                }));
}

int seccomp_restrict_suid_sgid(void) {
        return error_or_zero(install_per_arch(
                "Failed to apply suid/sgid restrictions for architecture %s, skipping: %m", every_arch,
                [](scmp_filter_ctx ctx, uint32_t arch) {
                        // One bit per call, because the masked comparison wants all bits of the
                        // mask. With both in one mask only a mode such as 06755 would match, and
                        // 04755 would pass.
                        int k = seccomp_restrict_sxid(ctx, S_ISUID);
                        if (k < 0)
                                log_debug_errno(k, "Failed to add suid rule for architecture %s, ignoring: %m",
                                                seccomp_arch_to_string(arch));
                        int r = seccomp_restrict_sxid(ctx, S_ISGID);
                        if (r < 0)
                                log_debug_errno(r, "Failed to add sgid rule for architecture %s, ignoring: %m",
                                                seccomp_arch_to_string(arch));
                        // Gives up the architecture only when neither bit got a single rule;
                        // otherwise the filter is loaded with the rules there are.
                        return k < 0 && r < 0 ? r : 0;
                }));
}

int seccomp_suppress_sync(void) {
        return error_or_zero(install_per_arch(
                "Failed to apply sync() suppression for architecture %s, skipping: %m", every_arch,
                [](scmp_filter_ctx ctx, uint32_t) {
                        // This group holds single calls only, so its text can be walked without
                        // expanding. A group reference put into it would be logged as unknown and
                        // skipped.
                        for (const char *call : nulstr_range(syscall_filter_sets[SYSCALL_FILTER_SET_SYNC].value)) {
                                // An error number of 0 makes the call return success without
                                // running. msync() starts with an address and sync() has no
                                // arguments, so both match always. The others start with a
                                // descriptor: fsync(3) is answered at once, while fsync(-1) is
                                // above INT32_MAX as an unsigned number and goes on to the kernel.
                                int nr = resolve(call);
                                if (nr == __NR_SCMP_ERROR) {
                                        log_debug("System call %s is not known, ignoring.", call);
                                        continue;
                                }
                                // A negative descriptor still meets the kernel's EBADF.
                                int r = IN_SET(call, std::string_view{"msync"}, std::string_view{"sync"})
                                                ? seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(0), nr, 0)
                                                : seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(0), nr, 1,
                                                                         SCMP_A0(SCMP_CMP_LE, INT32_MAX));
                                // Not every architecture has each of these calls, so a failed rule
                                // leaves the others in place.
                                if (r < 0)
                                        log_debug_errno(r, "Failed to add filter for system call %s, ignoring: %m",
                                                        call);
                        }
                        // O_SYNC consists of O_DSYNC and one more bit on Linux, so the second rule
                        // would match both flags; the first one asks for all bits of O_SYNC.
                        block_open_flag(ctx, O_SYNC);
                        block_open_flag(ctx, O_DSYNC);
                        // Always successful: suppressing part of the syncing is still useful, so
                        // the filter is loaded with whatever rules could be added.
                        return 0;
                }));
}
