#include "scene/io/reader/Confinement.h"

#include <seccomp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace readerconfine {

namespace {

    // ---- Landlock ----

    // The rights of each ABI, spelt out here: the system's header may be older than the kernel the
    // program runs on (Debian 12's knows ABI 2).
    constexpr uint64_t kFsAbi1 = (1ull << 13) - 1;     // execute ... make symlink
    constexpr uint64_t kFsRefer = 1ull << 13;          // ABI 2: link or rename across folders
    constexpr uint64_t kFsTruncate = 1ull << 14;       // ABI 3
    constexpr uint64_t kFsIoctlDev = 1ull << 15;       // ABI 5: ioctl on a device file
    constexpr uint64_t kNetBindTcp = 1ull << 0;        // ABI 4
    constexpr uint64_t kNetConnectTcp = 1ull << 1;     // ABI 4
    constexpr uint64_t kScopeAbstractUnix = 1ull << 0; // ABI 6
    constexpr uint64_t kScopeSignal = 1ull << 1;       // ABI 6

    constexpr uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
    constexpr uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
    constexpr uint64_t kWriteFile = LANDLOCK_ACCESS_FS_WRITE_FILE;
    constexpr uint64_t kMakeReg = LANDLOCK_ACCESS_FS_MAKE_REG;

    // The attribute as ABI 6 lays it out; older kernels are given the part they know.
    struct RulesetAttr
    {
        uint64_t handledAccessFs = 0;
        uint64_t handledAccessNet = 0;
        uint64_t scoped = 0;
    };

    struct PathBeneath
    {
        uint64_t allowedAccess;
        int32_t parentFd;
    } __attribute__((packed));

    constexpr unsigned kCreateRulesetVersion = 1u << 0;

    int landlockAbi()
    {
        const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
        return abi > 0 ? int(abi) : 0;
    }

    class Fd
    {
    public:
        explicit Fd(int fd)
            : fd_(fd)
        { }
        ~Fd()
        {
            if (fd_ >= 0)
                ::close(fd_);
        }
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        int get() const { return fd_; }

    private:
        int fd_;
    };

    // Adds `rights` beneath `path` (those a plain file can carry when it is one). A path that does
    // not exist gives nothing: the job will fail to open it, as without the wall.
    bool allowBeneath(int ruleset, const std::string& path, uint64_t rights, uint64_t handled, std::string& why)
    {
        const Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (fd.get() < 0)
            return true;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0)
            return true;
        if (!S_ISDIR(st.st_mode))
            rights &= kReadFile | kWriteFile | kFsTruncate | kFsIoctlDev;
        PathBeneath rule {rights & handled, fd.get()};
        if (rule.allowedAccess == 0)
            return true;
        if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
            why = "Landlock refused the rule for " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool landlockSelf(const Allowance& allowance, int abi, std::string& why)
    {
        RulesetAttr attr;
        size_t size = sizeof(uint64_t);
        attr.handledAccessFs = kFsAbi1;
        if (abi >= 2)
            attr.handledAccessFs |= kFsRefer;
        if (abi >= 3)
            attr.handledAccessFs |= kFsTruncate;
        if (abi >= 4) {
            // Handled with no rule: no TCP port may be bound or connected to.
            attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
            size = 2 * sizeof(uint64_t);
        }
        if (abi >= 5)
            attr.handledAccessFs |= kFsIoctlDev;
        if (abi >= 6) {
            attr.scoped = kScopeAbstractUnix | kScopeSignal;
            size = sizeof(RulesetAttr);
        }
        const Fd ruleset(int(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
        if (ruleset.get() < 0) {
            why = std::string("Landlock made no rule set: ") + std::strerror(errno);
            return false;
        }
        const uint64_t handled = attr.handledAccessFs;
        // What the libraries read once the job runs is loaded before the wall goes up (the program's
        // main), so nothing outside the job's own files is allowed here.
        for (const std::string& path : allowance.readBeneath)
            if (!allowBeneath(ruleset.get(), path, kReadFile | kReadDir, handled, why))
                return false;
        // An export writes its slices as new files (opened with O_TRUNC, which ABI 3 counts as
        // truncating), reads each back and syncs it; it removes and renames nothing itself (the
        // workstation moves the folder into place).
        for (const std::string& path : allowance.writeBeneath)
            if (!allowBeneath(
                    ruleset.get(), path, kReadFile | kReadDir | kWriteFile | kMakeReg | kFsTruncate, handled, why))
                return false;
        if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
            why = std::string("Landlock did not take hold: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    // ---- seccomp ----

    class Filter
    {
    public:
        Filter()
            : ctx_(seccomp_init(SCMP_ACT_ALLOW))
        { }
        ~Filter()
        {
            if (ctx_)
                seccomp_release(ctx_);
        }
        Filter(const Filter&) = delete;
        Filter& operator=(const Filter&) = delete;

        bool valid() const { return ctx_ != nullptr && ok_; }
        scmp_filter_ctx get() const { return ctx_; }

        // A rule for a call this architecture has; one it lacks (fork on arm64) needs none.
        template <typename... Args> void rule(uint32_t action, int call, unsigned argumentCount, Args... arguments)
        {
            if (!ctx_ || call < 0)
                return;
            if (seccomp_rule_add(ctx_, action, call, argumentCount, arguments...) != 0)
                ok_ = false;
        }
        void deny(int call) { rule(SCMP_ACT_KILL_PROCESS, call, 0); }

    private:
        scmp_filter_ctx ctx_;
        bool ok_ = true;
    };

    bool filterSelf(const Allowance& allowance, std::string& why)
    {
        Filter f;
        if (!f.get()) {
            why = "the system call filter could not be made";
            return false;
        }
        const uint32_t kill = SCMP_ACT_KILL_PROCESS;
        // A call of another architecture's numbering (a 32-bit call of a 64-bit program) would
        // pass rules written for this one.
        seccomp_attr_set(f.get(), SCMP_FLTATR_ACT_BADARCH, kill);
        // Every thread, also one a library started before.
        seccomp_attr_set(f.get(), SCMP_FLTATR_CTL_TSYNC, 1);

        // Nothing to reach: no socket made, bound, connected or listened on. The channel was made
        // by the workstation; sending and receiving on it stay allowed.
        for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
                 SCMP_SYS(accept), SCMP_SYS(accept4)})
            f.deny(call);
        // No other program, no other process. glibc starts threads with clone3, whose flags lie in
        // memory a filter cannot read: told it does not exist, glibc falls back to clone, allowed
        // for a thread of this process only.
        for (int call : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork)})
            f.deny(call);
        f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
        f.rule(kill, SCMP_SYS(clone), 1, SCMP_A0_64(SCMP_CMP_MASKED_EQ, uint64_t(CLONE_THREAD), 0));
        // Nothing of another process: no tracing, no reading or writing its memory, no taking its
        // descriptors, no signal to it. Signals to itself (abort, raise) stay.
        for (int call : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(kcmp),
                 SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_getfd), SCMP_SYS(pidfd_send_signal), SCMP_SYS(process_madvise),
                 SCMP_SYS(tkill)})
            f.deny(call);
        const scmp_datum_t self = scmp_datum_t(::getpid());
        for (int call : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)})
            f.rule(kill, call, 1, SCMP_A0_64(SCMP_CMP_NE, self, 0));
        // io_uring carries out opens, connects and writes the filter never sees.
        for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
            f.deny(call);
        // What only an administrator (the program may run as root) or a new namespace could use.
        for (int call : {SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root),
                 SCMP_SYS(chroot), SCMP_SYS(open_tree), SCMP_SYS(move_mount), SCMP_SYS(fsopen), SCMP_SYS(fsmount),
                 SCMP_SYS(fspick), SCMP_SYS(mount_setattr), SCMP_SYS(open_by_handle_at), SCMP_SYS(bpf),
                 SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd), SCMP_SYS(keyctl), SCMP_SYS(add_key),
                 SCMP_SYS(request_key), SCMP_SYS(init_module), SCMP_SYS(finit_module), SCMP_SYS(delete_module),
                 SCMP_SYS(kexec_load), SCMP_SYS(kexec_file_load), SCMP_SYS(reboot), SCMP_SYS(swapon), SCMP_SYS(swapoff),
                 SCMP_SYS(setuid), SCMP_SYS(setgid), SCMP_SYS(setreuid), SCMP_SYS(setregid), SCMP_SYS(setresuid),
                 SCMP_SYS(setresgid), SCMP_SYS(setgroups), SCMP_SYS(ioperm), SCMP_SYS(iopl)})
            f.deny(call);
        // openat2 takes its flags in memory the filter cannot read: told it does not exist, a caller
        // uses openat, whose flags it can.
        f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0);
        if (!allowance.writes) {
            // A job that reads opens nothing for writing, makes, removes or renames nothing and
            // changes no mode, owner or time, wherever Landlock would let it (or where there is
            // no Landlock). Its shared memory is made by memfd_create, not opened.
            for (const uint64_t flag : {uint64_t(O_WRONLY), uint64_t(O_RDWR), uint64_t(O_CREAT), uint64_t(O_TRUNC)}) {
                f.rule(kill, SCMP_SYS(open), 1, SCMP_A1_32(SCMP_CMP_MASKED_EQ, flag, flag));
                f.rule(kill, SCMP_SYS(openat), 1, SCMP_A2_32(SCMP_CMP_MASKED_EQ, flag, flag));
            }
            for (int call :
                {SCMP_SYS(creat), SCMP_SYS(truncate), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename),
                    SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(rmdir),
                    SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(mknod),
                    SCMP_SYS(mknodat), SCMP_SYS(chmod), SCMP_SYS(fchmod), SCMP_SYS(fchmodat), SCMP_SYS(chown),
                    SCMP_SYS(fchown), SCMP_SYS(lchown), SCMP_SYS(fchownat), SCMP_SYS(utime), SCMP_SYS(utimes),
                    SCMP_SYS(utimensat), SCMP_SYS(futimesat), SCMP_SYS(setxattr), SCMP_SYS(lsetxattr),
                    SCMP_SYS(fsetxattr), SCMP_SYS(removexattr), SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr)})
                f.deny(call);
        }
        if (!f.valid()) {
            why = "the system call filter could not be made";
            return false;
        }
        const int loaded = seccomp_load(f.get());
        if (loaded != 0) {
            why = std::string("the system call filter did not take hold: ") + std::strerror(-loaded);
            return false;
        }
        return true;
    }

} // namespace

Confined confineSelf(const Allowance& allowance, Leave leave)
{
    Confined c;
    c.noNewPrivs = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    if (!c.noNewPrivs) {
        c.why = std::string("no_new_privs could not be set: ") + std::strerror(errno);
        return c;
    }
    c.landlockAbi = leave.landlock ? 0 : landlockAbi();
    if (c.landlockAbi > 0)
        c.landlock = landlockSelf(allowance, c.landlockAbi, c.why);
    if (!leave.seccomp) {
        std::string why;
        c.seccomp = filterSelf(allowance, why);
        // The kernel without seccomp says EINVAL; anything else is worth saying.
        if (!c.seccomp && c.why.empty() && why.find(std::strerror(EINVAL)) == std::string::npos)
            c.why = why;
    }
    return c;
}

std::string confinementNote(const Confined& confined)
{
    std::string note = kConfinementNotePrefix;
    note += "files=" + (confined.landlock ? "landlock-" + std::to_string(confined.landlockAbi) : std::string("none"));
    note += confined.seccomp ? " calls=filter" : " calls=none";
    return note;
}

} // namespace readerconfine
