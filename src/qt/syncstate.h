// The node's synchronisation state for the GUI's queued signals. (The
// node's header goes through here: Qt's form compiler would take its name
// for one of its own outputs.)
#ifndef TARNVALE_QT_SYNCSTATE_H
#define TARNVALE_QT_SYNCSTATE_H

#include <node/ui_interface.h>

#include <QMetaType>

Q_DECLARE_METATYPE(SynchronizationState)

#endif  // TARNVALE_QT_SYNCSTATE_H
