#pragma once

// Named blocks of patch data (delay memories) and the counted 64-bit view over one.
// Storage comes from the platform allocator. A size request takes effect in the allocation
// pass (allocateIfNeeded), which keeps the old bytes and zeroes what is new.

#include "platform/rnbo/Types.h"

#include <cstddef>

namespace RNBO {

class DataRef {
public:
    DataRef() = default;
    DataRef(const DataRef&) = delete;
    DataRef& operator=(const DataRef&) = delete;
    ~DataRef();

    // Clears the record: no texts, no data, sizes 0, flags false, index -1, type code 0.
    void reset();

    void setName(const char* text);
    void setFile(const char* text);  // the second text; null removes it
    void setType(const char* text);
    const char* getName() const noexcept { return name; }
    const char* getFile() const noexcept { return file; }
    const char* getType() const noexcept { return type; }

    void setInternal(bool value) noexcept { internal = value; }
    bool isInternal() const noexcept { return internal; }
    void setZero(bool value) noexcept { zeroOnAllocate = value; }
    bool getZero() const noexcept { return zeroOnAllocate; }
    void setIndex(DataRefIndex value) noexcept { index = value; }
    DataRefIndex getIndex() const noexcept { return index; }
    void setTypeCode(int value) noexcept { typeCode = value; }
    int getTypeCode() const noexcept { return typeCode; }

    // Asks for a block of the given size; nothing moves until allocateIfNeeded.
    void requestSize(std::size_t bytes, Index channelCount = 1) noexcept;
    std::size_t getRequestedSize() const noexcept { return requestedSize; }
    bool hasRequestedSize() const noexcept { return requestedSize != size || (requestedSize > 0 && data == nullptr); }

    // The allocation pass: applies a pending size request (the old bytes are kept, new bytes are
    // zeroed; everything is zeroed when the zero flag is set). Returns true when the data changed.
    bool allocateIfNeeded();

    std::size_t getSize() const noexcept { return size; }
    Index getChannels() const noexcept { return channels; }
    char* getData() noexcept { return data; }
    const char* getData() const noexcept { return data; }
    bool isOwned() const noexcept { return owned; }

    // Gives the data back to the platform (only data this reference owns).
    void releaseData() noexcept;

private:
    static char* copyText(const char* text);
    static void freeText(char*& text) noexcept;

    char* name = nullptr;
    char* file = nullptr;
    char* type = nullptr;
    std::size_t size = 0;
    std::size_t requestedSize = 0;
    Index channels = 1;
    Index requestedChannels = 1;
    char* data = nullptr;
    bool owned = false;
    bool internal = false;
    bool zeroOnAllocate = false;
    DataRefIndex index = -1;
    int typeCode = 0;
};

// A view of a DataRef as frames x channels of 64-bit samples (interleaved by frame).
// The view caches frames, channels and the data pointer; update() re-reads them after the
// reference was reallocated.
class Float64Buffer {
public:
    Float64Buffer() = default;
    explicit Float64Buffer(DataRef* ref) noexcept : dataRef(ref) { update(); }

    void bind(DataRef* ref) noexcept
    {
        dataRef = ref;
        update();
    }
    DataRef* getDataRef() const noexcept { return dataRef; }

    // Requests frames x channels x 8 bytes from the reference.
    void requestSize(Index frames, Index channelCount) noexcept;

    void update() noexcept;

    Index getSize() const noexcept { return frames; }
    Index getChannels() const noexcept { return channels; }
    SampleValue* getData() const noexcept { return samples; }
    bool isValid() const noexcept { return samples != nullptr && frames > 0; }

private:
    DataRef* dataRef = nullptr;
    SampleValue* samples = nullptr;
    Index frames = 0;
    Index channels = 0;
};

}  // namespace RNBO
