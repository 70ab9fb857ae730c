/*
 * Makes the shared driver the container one by flagging its engine.
 */
#include "fanotify/FanotifyContainer.h"

#include "fanotify/FanotifyUtil.h"

template class CSingleton<CFanotifyContainer>;

CFanotifyContainer::CFanotifyContainer() {}

CFanotifyContainer::~CFanotifyContainer() {}

bool CFanotifyContainer::Init()
{
    // Set first, so that Init already starts it as the container engine.
    Engine().SetContainerInstanceFlag(true);
    return CFanotifyDriver::Init();
}

bool CFanotifyContainer::IsInited()
{
    return Engine().IsInited();
}
