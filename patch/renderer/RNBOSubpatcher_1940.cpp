/*
 * Gives the two mode boxes their defaults, start-up and message handling. "valin" and "format"
 * numbers go to the box whose path tag equals the object id. resolveOwnTag turns the four message
 * tags and the two box tags back into names.
 */
#include "patch/renderer/RNBOSubpatcher_1940.h"

namespace RNBO {

void RNBOSubpatcher_1940::assignDefaults()
{
    contourBox.reset();
    sphereBox.reset();
}

void RNBOSubpatcher_1940::startBoxes()
{
    // CONTOUR's box first: listeners receive the two "setup" messages in this order.
    contourBox.setup(*this, 0);
    sphereBox.setup(*this, 0);
}

void RNBOSubpatcher_1940::receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload)
{
    // Numbers with any other tag are ignored.
    if (tag == valinTag) {
        // An object id that matches neither box changes nothing.
        for (NumberBox* box : {&contourBox, &sphereBox})
            if (objectId == box->getTag())
                box->setValue(payload, *this);
    } else if (tag == formatTag) {
        for (NumberBox* box : {&contourBox, &sphereBox})
            if (objectId == box->getTag())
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
    // Box paths are checked only after the four message names.
    for (const NumberBox* box : {&contourBox, &sphereBox})
        if (tag == box->getTag())
            return box->getPath();
    // Unknown tags give null.
    return nullptr;
}

}  // namespace RNBO
