// Buffers for secret material: their memory is overwritten with zeros before it is
// released, over the whole capacity, and again whenever a growth moves the contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ct::base {

// Overwrites memory in a way the optimiser may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        // Not marked for core dumps page by page: a mark splits the heap's memory maps, and
        // a client that makes many allocations would exhaust the process's map limit. The
        // programs that hold these buffers are non-dumpable with a core limit of 0; only the
        // pinned secrets below have pages of their own, marked once.
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// The allocator of SecretBuffer's bytes: the wiping one, except that a byte made without a
// value is left as it is. The buffer gives its bytes their values itself, a block at a time;
// the vector, with an allocator not its own, would make, copy and fill them one by one, about
// ten times slower for the megabytes a long line or a list is.
struct SecretByteAllocator : WipingAllocator<std::uint8_t> {
    template <typename U>
    struct rebind {
        static_assert(std::is_same_v<U, std::uint8_t>, "only bytes");
        using other = SecretByteAllocator;
    };
    void construct(std::uint8_t* p) noexcept { ::new (static_cast<void*>(p)) std::uint8_t; }
    template <typename Value>
    void construct(std::uint8_t* p, Value&& value) noexcept {
        ::new (static_cast<void*>(p)) std::uint8_t(static_cast<std::uint8_t>(value));
    }
    bool operator==(const SecretByteAllocator&) const noexcept { return true; }
};

// Secret bytes (keys, plaintext). The vector's allocator wipes every buffer it gives up.
class SecretBuffer {
  public:
    using Storage = std::vector<std::uint8_t, SecretByteAllocator>;

    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size) { resize(size); }
    SecretBuffer(const std::uint8_t* data, std::size_t size) { append(std::span<const std::uint8_t>(data, size)); }
    explicit SecretBuffer(std::span<const std::uint8_t> data) { append(data); }
    explicit SecretBuffer(std::string_view data)
        : SecretBuffer(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) {}

    SecretBuffer(const SecretBuffer& other) { append(other.span()); }
    SecretBuffer& operator=(const SecretBuffer& other) {
        if (this != &other) {
            wipe();
            append(other.span());
        }
        return *this;
    }
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    // The allocator zeros the whole capacity as it gives the storage back.
    ~SecretBuffer() = default;

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::size_t capacity() const noexcept { return bytes_.capacity(); }
    // New bytes are zeros.
    void resize(std::size_t n) {
        const std::size_t old = bytes_.size();
        if (n <= old) {
            bytes_.resize(n);
            return;
        }
        std::memset(extend(n - old), 0, n - old);
    }
    void reserve(std::size_t n) {
        if (n > bytes_.capacity())
            move_to_room(n, bytes_.size());
    }
    // Copied as one block, as every growth moves the bytes.
    void append(std::span<const std::uint8_t> more) {
        if (more.empty())
            return;
        const auto from = reinterpret_cast<std::uintptr_t>(more.data());
        const auto own = reinterpret_cast<std::uintptr_t>(bytes_.data());
        if (from >= own && from < own + bytes_.capacity()) {
            const SecretBuffer copy(more);  // its own bytes: a growth would move them
            append(copy.span());
            return;
        }
        std::memcpy(extend(more.size()), more.data(), more.size());
    }
    void push_back(std::uint8_t b) { *extend(1) = b; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    std::span<std::uint8_t> span() noexcept { return {bytes_.data(), bytes_.size()}; }
    std::span<const std::uint8_t> span() const noexcept { return {bytes_.data(), bytes_.size()}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    // Zeros the contents and empties the buffer, keeping nothing readable behind.
    void wipe() noexcept {
        secure_wipe(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }

    friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept;

  private:
    // `n` more bytes at the end, for the caller to give values at once; a growth at least
    // doubles the room.
    std::uint8_t* extend(std::size_t n) {
        const std::size_t old = bytes_.size();
        if (n > bytes_.capacity() - old) {
            const std::size_t doubled = 2 * bytes_.capacity();
            move_to_room(old + n > doubled ? old + n : doubled, old + n);
        } else {
            bytes_.resize(old + n);
        }
        return bytes_.data() + old;
    }
    // Moves the bytes into new storage of `room` bytes, `size` of them in use; the old
    // storage is wiped as it is given back.
    void move_to_room(std::size_t room, std::size_t size) {
        Storage bigger;
        bigger.reserve(room);
        bigger.resize(size);
        if (!bytes_.empty())
            std::memcpy(bigger.data(), bytes_.data(), bytes_.size() < size ? bytes_.size() : size);
        bytes_.swap(bigger);
    }

    Storage bytes_;
};

// Secret text. Capacity is reserved beyond the small-string buffer at construction so the
// characters always live in wiped heap storage, never inline in the object.
class SecretString {
  public:
    using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

    SecretString() { s_.reserve(kMinCapacity); }
    SecretString(std::string_view text) {
        s_.reserve(text.size() < kMinCapacity ? kMinCapacity : text.size());
        s_.append(text.data(), text.size());
    }
    SecretString(const char* text) : SecretString(std::string_view(text)) {}
    SecretString(const SecretString& other) : SecretString(other.view()) {}
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            wipe();
            s_.append(other.s_);
        }
        return *this;
    }
    SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) {}
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            secure_wipe(s_.data(), s_.capacity());
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~SecretString() { secure_wipe(s_.data(), s_.capacity()); }

    std::string_view view() const noexcept { return {s_.data(), s_.size()}; }
    const char* c_str() const noexcept { return s_.c_str(); }
    const char* data() const noexcept { return s_.data(); }
    char* data() noexcept { return s_.data(); }
    std::size_t size() const noexcept { return s_.size(); }
    bool empty() const noexcept { return s_.empty(); }
    void append(std::string_view more) { s_.append(more.data(), more.size()); }
    void push_back(char c) { s_.push_back(c); }
    void pop_back() { s_.back() = '\0'; s_.pop_back(); }
    void reserve(std::size_t n) { s_.reserve(n); }
    void wipe() noexcept {
        secure_wipe(s_.data(), s_.capacity());
        s_.clear();
    }
    // Truncates to n characters, wiping what is cut off.
    void truncate(std::size_t n) noexcept {
        if (n < s_.size()) {
            secure_wipe(s_.data() + n, s_.size() - n);
            s_.resize(n);
        }
    }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
        return a.view() == b.view();
    }

  private:
    static constexpr std::size_t kMinCapacity = 32;
    Storage s_;
};

// A fixed-size secret that stays in RAM: page-aligned, locked with mlock and kept out of
// core dumps. Used for the unlocked master key, which the key slot pins in memory.
class PinnedSecret {
  public:
    explicit PinnedSecret(std::size_t size);
    PinnedSecret(const PinnedSecret&) = delete;
    PinnedSecret& operator=(const PinnedSecret&) = delete;
    PinnedSecret(PinnedSecret&& other) noexcept;
    PinnedSecret& operator=(PinnedSecret&& other) noexcept;
    ~PinnedSecret();

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool locked() const noexcept { return locked_; }  // false when mlock was refused
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

  private:
    void release() noexcept;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
    bool locked_ = false;
};

}  // namespace ct::base
