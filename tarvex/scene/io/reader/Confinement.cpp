#include "scene/io/reader/Confinement.h"

#include <seccomp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <linux/securebits.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
    constexpr uint64_t kWriteFile = LANDLOCK_ACCESS_FS_WRITE_FILE;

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
    // not exist gives nothing: the job will fail to open it, as without the wall. With `fileOnly`,
    // only a plain file that is not a link gets a rule.
    bool allowBeneath(
        int ruleset, const std::string& path, uint64_t rights, uint64_t handled, bool fileOnly, std::string& why)
    {
        const Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (fileOnly ? O_NOFOLLOW : 0)));
        if (fd.get() < 0)
            return true;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || (fileOnly && !S_ISREG(st.st_mode)))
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

    // ---- threads started before the wall ----
    //
    // Landlock binds the thread that asks and the threads it starts after, not those already
    // there: the process's pool and the image library's, started before the wall because none
    // may be started after it. Each of them is asked, by a signal the process sends itself, to
    // bind itself to the same rule set (with no new privileges first, which Landlock needs of
    // every thread that asks).
    std::atomic<int> wallRuleset {-1};
    std::atomic<int> walledIn {0};
    std::atomic<int> notWalledIn {0};

    void wallInThisThread(int)
    {
        const int saved = errno;
        const bool ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                        ::syscall(SYS_landlock_restrict_self, wallRuleset.load(), 0) == 0;
        ++(ok ? walledIn : notWalledIn);
        errno = saved;
    }

    // The process's threads other than the caller's, read while /proc may still be read.
    std::vector<pid_t> otherThreads()
    {
        std::vector<pid_t> threads;
        DIR* tasks = ::opendir("/proc/self/task");
        if (!tasks)
            return threads;
        const pid_t self = pid_t(::syscall(SYS_gettid));
        while (const dirent* entry = ::readdir(tasks)) {
            const pid_t id = pid_t(std::atoi(entry->d_name));
            if (id > 0 && id != self)
                threads.push_back(id);
        }
        ::closedir(tasks);
        return threads;
    }

    bool wallInOtherThreads(int ruleset, const std::vector<pid_t>& threads, std::string& why)
    {
        if (threads.empty())
            return true;
        const int signal = SIGRTMIN + 2;
        struct sigaction wallIn
        {
        }, before {};
        wallIn.sa_handler = wallInThisThread;
        sigfillset(&wallIn.sa_mask);
        wallIn.sa_flags = SA_RESTART;
        if (::sigaction(signal, &wallIn, &before) != 0) {
            why = std::string("Landlock could not reach the program's threads: ") + std::strerror(errno);
            return false;
        }
        wallRuleset = ruleset;
        walledIn = 0;
        notWalledIn = 0;
        int asked = 0, unreached = 0;
        for (const pid_t thread : threads) {
            if (::syscall(SYS_tgkill, ::getpid(), thread, signal) == 0)
                ++asked;
            else if (errno != ESRCH) // one that has ended needs nothing
                ++unreached;
        }
        // A thread runs the handler as soon as it is scheduled; one that blocks the signal never
        // does, and then the wall fails as a whole.
        for (int waited = 0; walledIn + notWalledIn < asked && waited < 10000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::sigaction(signal, &before, nullptr);
        const int missing = unreached + asked - walledIn;
        if (missing > 0) {
            why = "Landlock did not take hold on " + std::to_string(missing) + " of the program's threads";
            return false;
        }
        return true;
    }

    bool landlockSelf(const Allowance& allowance, int abi, bool refuseARule, std::string& why)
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
        // What the libraries read once the job runs is loaded before the wall goes up (the
        // program's main), so nothing but the job's own files is allowed here: no folder may be
        // listed, and a file is read only when it is one the job names.
        for (const std::string& path : allowance.readFile)
            if (!allowBeneath(ruleset.get(), path, kReadFile, handled, false, why))
                return false;
        for (const std::string& path : allowance.readFolderEntry)
            if (!allowBeneath(ruleset.get(), path, kReadFile, handled, true, why))
                return false;
        // An export writes its slices into the files the workstation made for them (opened with
        // O_CREAT, which asks for no right on a file that exists, and O_TRUNC, which ABI 3 counts
        // as truncating; before it, truncating is not asked), reads each back and syncs it. It
        // makes, removes and renames nothing: the folder grants nothing, so no other file, link,
        // pipe or folder can be made in it, and the workstation moves the folder into place.
        for (const std::string& path : allowance.writeFile)
            if (!allowBeneath(ruleset.get(), path, kReadFile | kWriteFile | kFsTruncate, handled, true, why))
                return false;
        if (refuseARule) {
            // As a kernel that refuses a rule does: the call fails, and so does the wall.
            PathBeneath rule {kReadFile, -1};
            if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
                why = std::string("Landlock refused a rule: ") + std::strerror(errno);
                return false;
            }
        }
        const std::vector<pid_t> others = otherThreads();
        if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
            why = std::string("Landlock did not take hold: ") + std::strerror(errno);
            return false;
        }
        return wallInOtherThreads(ruleset.get(), others, why);
    }

    // ---- seccomp ----

    class Filter
    {
    public:
        explicit Filter(uint32_t otherwise)
            : ctx_(seccomp_init(otherwise))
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

        // A rule for a call this architecture has; one it lacks (open on arm64) needs none.
        template <typename... Args> void rule(uint32_t action, int call, unsigned argumentCount, Args... arguments)
        {
            if (!ctx_ || call < 0)
                return;
            if (seccomp_rule_add(ctx_, action, call, argumentCount, arguments...) != 0)
                ok_ = false;
        }
        void allow(std::initializer_list<int> calls)
        {
            for (int call : calls)
                rule(SCMP_ACT_ALLOW, call, 0);
        }
        template <typename... Args> void allowIf(int call, Args... arguments)
        {
            rule(SCMP_ACT_ALLOW, call, unsigned(sizeof...(Args)), arguments...);
        }
        // Allowed with its 32-bit argument `index` one of `values`.
        void allowWith(int call, unsigned index, std::initializer_list<uint32_t> values)
        {
            for (uint32_t value : values)
                allowIf(call, is32(index, value));
        }
        // Allowed with its 32-bit argument `index` one of `values`, refused with `error` for any
        // other value. (A rule without a comparison would stand for every value: libseccomp lets
        // it override the others, so the other values are named one by one, and those above.)
        void allowOnly(int call, unsigned index, std::initializer_list<uint32_t> values, int error)
        {
            allowWith(call, index, values);
            const uint32_t largest = std::max(values);
            for (uint32_t value = 0; value < largest; ++value)
                if (std::find(values.begin(), values.end(), value) == values.end())
                    rule(SCMP_ACT_ERRNO(uint32_t(error)), call, 1, is32(index, value));
            rule(SCMP_ACT_ERRNO(uint32_t(error)), call, 1, scmp_arg_cmp {index, SCMP_CMP_GT, largest, 0});
        }
        // A 32-bit argument (an int, a pid) compared alone: the upper half of its register is
        // not the caller's to set.
        static scmp_arg_cmp is32(unsigned index, uint32_t value)
        {
            return scmp_arg_cmp {index, SCMP_CMP_MASKED_EQ, 0xffffffffu, value};
        }

    private:
        scmp_filter_ctx ctx_;
        bool ok_ = true;
    };

    // Newer than some systems' headers (Linux 5.14).
    constexpr uint32_t kPopulateRead = 22;

#if defined(TARVEX_READER_SANITIZED)
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif

    bool filterSelf(const Allowance& allowance, bool failToLoad, std::string& why)
    {
        // Any call not named below ends the program at once.
        Filter f(SCMP_ACT_KILL_PROCESS);
        if (!f.get()) {
            why = "the system call filter could not be made";
            return false;
        }
        // A call of another architecture's numbering (a 32-bit call of a 64-bit program) would
        // pass rules written for this one.
        seccomp_attr_set(f.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
        // Every thread, also one a library started before.
        seccomp_attr_set(f.get(), SCMP_FLTATR_CTL_TSYNC, 1);

        const uint32_t self = uint32_t(::getpid());
        auto isSelf = [self](unsigned index) { return Filter::is32(index, self); };
        auto isZero = [](unsigned index) { return Filter::is32(index, 0); };

        // The set below is what the jobs were traced to call (DICOM folders, STL and VTK meshes,
        // exports; the Release and the sanitized builds; one and many threads), with the few
        // calls a larger file or another machine makes instead, each said.

        // Memory of its own: the heap, mappings (mremap: a large buffer grown in place), and the
        // sealed shared memory it hands over.
        f.allow({SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
            SCMP_SYS(memfd_create), SCMP_SYS(ftruncate)});
        f.allowWith(SCMP_SYS(fcntl), 1, {F_ADD_SEALS, F_GET_SEALS});
        // Advice on its own memory, the kinds the allocators give (pages handed back, huge pages or
        // none, left out of a core file) and the export's received voxels mapped in one call; any
        // other (one that poisons or takes pages offline, an
        // administrator's) is refused as a kernel that does not know it, which a library probing
        // for it can take.
        f.allowOnly(SCMP_SYS(madvise), 2,
            {MADV_NORMAL, MADV_DONTNEED, MADV_FREE, MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_DONTDUMP, MADV_DODUMP,
                kPopulateRead},
            EINVAL);
        // The threads of its own and their waiting, spinning included. They are all there before
        // the wall goes up (the process's pool, the image library's): a file that takes a library
        // over could otherwise start thousands, and leave the user's other programs none, root's
        // too, whom no limit on processes binds. A new thread is refused as one past the limit
        // (EAGAIN), which the C++ library throws and the callers take by going on with the threads
        // they have. clone3 takes its flags in memory the filter cannot read: told it does not
        // exist, glibc falls back to clone, whose flags it can. A new process is not allowed
        // either (below, for the sanitized builds' symbolizer: refused, not ended).
        f.allow({SCMP_SYS(futex), SCMP_SYS(sched_yield), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(gettid),
            SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(clock_nanosleep)});
        f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
        f.rule(SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 1,
            scmp_arg_cmp {0, SCMP_CMP_MASKED_EQ, uint64_t(CLONE_THREAD), uint64_t(CLONE_THREAD)});
        // A sleep or wait taken up again after the program was stopped and continued, and the
        // clocks where the vDSO cannot read the machine's clock source and asks the kernel.
        f.allow({SCMP_SYS(restart_syscall), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday)});
        // Signals: its own handlers and masks, and a signal to itself (abort, raise), no other.
        f.allow({SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn)});
        f.allowIf(SCMP_SYS(tgkill), isSelf(0));
        // Who it is: the DICOM library mixes these into the UIDs an export makes.
        f.allow({SCMP_SYS(getpid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(getrandom)});
        // Its own processors, read only (the image library counts them). A thread asks for its
        // own by its thread id, which no rule can know: any other id is told the call does not
        // exist, which the C library takes as "any processor".
        f.allowIf(SCMP_SYS(sched_getaffinity), isZero(0));
        f.allowIf(SCMP_SYS(sched_getaffinity), isSelf(0));
        f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(sched_getaffinity), 1, scmp_arg_cmp {0, SCMP_CMP_GT, 0, 0});
        // Answers on the channel the workstation made, on no other descriptor (no socket is made
        // here).
        f.allowIf(SCMP_SYS(sendmsg), Filter::is32(0, uint32_t(allowance.channel)));
        // Files through their descriptors and what a path says of itself (Landlock decides what
        // may be opened); the access mode a stream was opened with.
        f.allow({SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(pwrite64),
            SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(access)});
        f.allowWith(SCMP_SYS(fcntl), 1, {F_GETFL});
        // Opening: for reading only, unless the job writes. openat2 takes its flags in memory the
        // filter cannot read: told it does not exist, a caller uses openat, whose flags it can.
        // No job makes an unnamed file (O_TMPFILE): it would take room on the disk that no
        // check of the folder sees. Refused, not ended: the caller hears it cannot.
        f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0);
        const uint64_t unnamed = uint64_t(O_TMPFILE & ~O_DIRECTORY);
        const uint64_t writing = uint64_t(O_WRONLY | O_RDWR | O_CREAT | O_TRUNC);
        const uint64_t refused = allowance.writes ? unnamed : writing | unnamed;
        f.allowIf(SCMP_SYS(open), scmp_arg_cmp {1, SCMP_CMP_MASKED_EQ, refused, 0});
        f.allowIf(SCMP_SYS(openat), scmp_arg_cmp {2, SCMP_CMP_MASKED_EQ, refused, 0});
        f.rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(open), 1, scmp_arg_cmp {1, SCMP_CMP_MASKED_EQ, unnamed, unnamed});
        f.rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(openat), 1, scmp_arg_cmp {2, SCMP_CMP_MASKED_EQ, unnamed, unnamed});
        // An export's files brought to the disk.
        if (allowance.writes)
            f.allow({SCMP_SYS(fsync), SCMP_SYS(sync_file_range)});
        if (kSanitized) {
            // A sanitizer's report, in the sanitized builds only: its signal stacks, whether
            // standard error is a terminal, the program's file (stat). AddressSanitizer starts
            // its symbolizer (pipes, then a new process): the process is refused here, not a
            // cause to end, and the report is printed with its frames unnamed.
            f.allow({SCMP_SYS(sigaltstack), SCMP_SYS(stat), SCMP_SYS(pipe2)});
            f.allowWith(SCMP_SYS(ioctl), 1, {TCGETS});
            for (int call : {SCMP_SYS(fork), SCMP_SYS(vfork)})
                f.rule(SCMP_ACT_ERRNO(EPERM), call, 0);
            f.rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                scmp_arg_cmp {0, SCMP_CMP_MASKED_EQ, uint64_t(CLONE_THREAD), 0});
        }
        if (!f.valid()) {
            why = "the system call filter could not be made";
            return false;
        }
        if (failToLoad) {
            why = "the system call filter did not take hold: as the test asked";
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

std::string dropCapabilities()
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[2] = {};
    if (::syscall(SYS_capget, &header, held) != 0)
        return std::string("its capabilities could not be read: ") + std::strerror(errno);
    const bool maySetBounds = (held[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) != 0;
    // None regained by becoming root or by a change of user, locked (best effort: it takes the
    // capability the bounding set's drop takes too, and no program may be started anyway).
    if (maySetBounds)
        ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                       SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                       SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED);
    // The kernel's last capability may be newer than the system's header.
    int last = CAP_LAST_CAP;
    if (FILE* f = std::fopen("/proc/sys/kernel/cap_last_cap", "re")) {
        if (std::fscanf(f, "%d", &last) != 1 || last < 0 || last > 63)
            last = CAP_LAST_CAP;
        std::fclose(f);
    }
    // The bounding set: only with CAP_SETPCAP (a user's program has a full one it cannot lower,
    // which bounds only what a program it started could gain: none may be).
    for (int cap = 0; maySetBounds && cap <= last; ++cap) {
        if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return "the capability " + std::to_string(cap) + " could not be dropped: " + std::strerror(errno);
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return std::string("its ambient capabilities could not be cleared: ") + std::strerror(errno);
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0)
        return std::string("its capabilities could not be dropped: ") + std::strerror(errno);
    if (::syscall(SYS_capget, &header, held) != 0 || held[0].effective || held[0].permitted || held[0].inheritable ||
        held[1].effective || held[1].permitted || held[1].inheritable)
        return "its capabilities could not be dropped";
    return {};
}

Confined confineSelf(const Allowance& allowance, const Pretend& pretend)
{
    Confined c;
    // PR_SET_NO_NEW_PRIVS takes 1 only: anything else is refused, as a kernel that cannot set it.
    const unsigned long noNewPrivs = pretend.failing == Pretend::Failing::NoNewPrivs ? 2 : 1;
    c.noNewPrivs = ::prctl(PR_SET_NO_NEW_PRIVS, noNewPrivs, 0, 0, 0) == 0;
    if (!c.noNewPrivs) {
        c.why = std::string("no_new_privs could not be set: ") + std::strerror(errno);
        return c;
    }
    if (allowance.largestFile > 0 && !pretend.withoutFileLimit) {
        // A write past it fails (EFBIG) rather than ending the program, which then says so.
        const rlimit limit {rlim_t(allowance.largestFile), rlim_t(allowance.largestFile)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
            c.why = std::string("the largest file could not be set: ") + std::strerror(errno);
            return c;
        }
    }
    c.landlockAbi = pretend.withoutLandlock ? 0 : landlockAbi();
    if (pretend.landlockAbiAtMost > 0 && c.landlockAbi > pretend.landlockAbiAtMost)
        c.landlockAbi = pretend.landlockAbiAtMost;
    if (c.landlockAbi > 0) {
        c.landlock = landlockSelf(allowance, c.landlockAbi, pretend.failing == Pretend::Failing::LandlockRule, c.why);
        if (!c.landlock)
            return c;
    }
    if (!pretend.withoutSeccomp) {
        std::string why;
        c.seccomp = filterSelf(allowance, pretend.failing == Pretend::Failing::FilterLoad, why);
        // The kernel without seccomp says EINVAL; anything else is a failure.
        if (!c.seccomp && why.find(std::strerror(EINVAL)) == std::string::npos)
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
