#include "patch/renderer/RNBOSubpatcher_1940.h"

#include <cmath>

namespace RNBO {

void RNBOSubpatcher_1940::assignDefaults()
{
    for (NumberBox* box : {&contourBox, &sphereBox}) {
        box->value = 0.0;
        box->format = NumberBox::fractionFormat;
    }
}

void RNBOSubpatcher_1940::startBoxes()
{
    for (NumberBox* box : {&contourBox, &sphereBox}) {
        box->format = 0;
        if (runtimeEngine != nullptr)
            runtimeEngine->sendNumMessage(setupTag, box->tag, 1.0, currentTime);
    }
}

void RNBOSubpatcher_1940::numberBoxSetValue(NumberBox& box, number value)
{
    if (!std::isfinite(value))
        return;
    box.value = box.storedValue(value);
    if (runtimeEngine != nullptr)
        runtimeEngine->sendNumMessage(valoutTag, box.tag, box.value, currentTime);
}

void RNBOSubpatcher_1940::receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload)
{
    if (tag == valinTag) {
        if (objectId == contourBox.tag)
            numberBoxSetValue(contourBox, payload);
        if (objectId == sphereBox.tag)
            numberBoxSetValue(sphereBox, payload);
    } else if (tag == formatTag) {
        for (NumberBox* box : {&contourBox, &sphereBox})
            if (objectId == box->tag)
                box->setFormat(payload);
    }
}

ConstCharPointer RNBOSubpatcher_1940::resolveOwnTag(MessageTag tag) const
{
    switch (tag) {
    case setupTag:
        return "setup";
    case valinTag:
        return "valin";
    case formatTag:
        return "format";
    case valoutTag:
        return "valout";
    default:
        break;
    }
    for (const NumberBox* box : {&contourBox, &sphereBox})
        if (tag == box->tag)
            return box->path;
    return nullptr;
}

}  // namespace RNBO
