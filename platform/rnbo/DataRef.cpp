/*
 * Manages the storage and three text fields of a DataRef, and derives a Float64Buffer's frame
 * count from it. Each setter copies its text into platform memory and frees the old copy first. A
 * size request only records bytes and channels; allocateIfNeeded later reallocates, keeps the old
 * bytes and zeroes the rest, or zeroes everything when the zero flag is set. Float64Buffer::update
 * must run after each reallocation, because the buffer caches the pointer and the counts.
 */
#include "platform/rnbo/DataRef.h"

#include "platform/rnbo/Platform.h"

namespace RNBO {

DataRef::~DataRef()
{
    releaseData();
    freeText(name);
    freeText(file);
    freeText(type);
}

void DataRef::reset()
{
    releaseData();
    freeText(name);
    freeText(file);
    freeText(type);
    size = requestedSize = 0;
    channels = requestedChannels = 1;
    internal = zeroOnAllocate = false;
    index = -1;
    typeCode = 0;
}

char* DataRef::copyText(const char* text)
{
    if (text == nullptr)
        return nullptr;
    auto& platform = Platform::get();
    auto* copy = static_cast<char*>(platform.malloc(platform.strlen(text) + 1));
    platform.strcpy(copy, text);
    return copy;
}

void DataRef::freeText(char*& text) noexcept
{
    // The pointer is taken by reference and left null, so a repeated call finds null and does
    // nothing.
    if (text != nullptr)
        Platform::get().free(text);
    text = nullptr;
}

void DataRef::setName(const char* text)
{
    freeText(name);
    name = copyText(text);
}

void DataRef::setFile(const char* text)
{
    freeText(file);
    file = copyText(text);
}

void DataRef::setType(const char* text)
{
    freeText(type);
    type = copyText(text);
}

void DataRef::requestSize(std::size_t bytes, Index channelCount) noexcept
{
    requestedSize = bytes;
    // A channel count of 0 is stored as 1, so the division in Float64Buffer::update never has zero
    // channels.
    requestedChannels = channelCount > 0 ? channelCount : 1;
}

bool DataRef::allocateIfNeeded()
{
    // Nothing happens when the size, the presence of a block and the channel count all match. A
    // change to the channels alone still passes, and the block is reallocated at the same size.
    if (!hasRequestedSize() && requestedChannels == channels)
        return false;

    auto& platform = Platform::get();
    // A borrowed block is never handed to realloc, so borrowed memory is never resized or freed
    // here.
    char* grown = static_cast<char*>(platform.realloc(owned ? data : nullptr, requestedSize));
    if (requestedSize > 0 && grown == nullptr)
        return false;  // out of memory: keep the old block and size

    // Bytes below `kept` come from the old block. For example, growing from 16 to 32 bytes zeroes
    // only bytes 16 to 31.
    const std::size_t kept = owned ? size : 0;
    if (zeroOnAllocate)
        platform.memset(grown, 0, requestedSize);
    else if (requestedSize > kept)
        platform.memset(grown + kept, 0, requestedSize - kept);

    data = grown;
    owned = data != nullptr;
    size = requestedSize;
    channels = requestedChannels;
    return true;
}

void DataRef::releaseData() noexcept
{
    if (owned && data != nullptr)
        Platform::get().free(data);
    data = nullptr;
    owned = false;
    size = 0;
}

void Float64Buffer::requestSize(Index frameCount, Index channelCount) noexcept
{
    if (dataRef != nullptr)
        dataRef->requestSize(static_cast<std::size_t>(frameCount * channelCount) * sizeof(SampleValue), channelCount);
}

void Float64Buffer::update() noexcept
{
    if (dataRef == nullptr || dataRef->getData() == nullptr) {
        samples = nullptr;
        frames = channels = 0;
        return;
    }
    channels = dataRef->getChannels();
    samples = reinterpret_cast<SampleValue*>(dataRef->getData());
    // Frames are the bytes divided by the bytes per frame. For example, 32768 bytes with 2
    // channels of 8-byte samples give 2048 frames.
    frames = dataRef->getSize() / (sizeof(SampleValue) * channels);
}

}  // namespace RNBO
