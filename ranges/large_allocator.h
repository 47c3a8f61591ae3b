#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// For the table's two big buffers, the file's bytes and the rows. Blocks of megabytes are
// advised to use transparent huge pages: filling 30 MB then costs a few dozen page faults
// instead of thousands, which is most of a load's time on a fresh process. Elements made without
// a value are left uninitialised, since the loader overwrites them at once.
template<typename T> class LargeAllocator
{
public:
    using value_type = T;

    LargeAllocator() = default;
    template<typename U> LargeAllocator(const LargeAllocator<U> &) noexcept { }

    T *allocate(std::size_t count)
    {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < hugePage)
            return static_cast<T *>(::operator new(bytes));
        const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        void *memory = std::aligned_alloc(hugePage, rounded);
        if (!memory)
            throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(memory, rounded, MADV_HUGEPAGE); // only advice: failing changes nothing
#endif
        return static_cast<T *>(memory);
    }

    void deallocate(T *memory, std::size_t count) noexcept
    {
        if (count * sizeof(T) < hugePage)
            ::operator delete(memory);
        else
            std::free(memory);
    }

    template<typename U> void construct(U *place) noexcept
    {
        ::new (static_cast<void *>(place)) U;
    }
    template<typename U, typename... Args> void construct(U *place, Args &&...args)
    {
        ::new (static_cast<void *>(place)) U(std::forward<Args>(args)...);
    }

    template<typename U> bool operator==(const LargeAllocator<U> &) const noexcept
    {
        return true;
    }

private:
    static constexpr std::size_t hugePage = std::size_t(2) << 20;
};
