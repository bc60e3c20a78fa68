#pragma once
// Support for camera capture: frame conversion, stored capture settings and
// the settings dialog's event filter.
//
// Settings are kept per key in the application's preferences as the
// serialised bytes of a settings record (see platform/preferences/preferences.h for where
// and how). They run on the caller's thread and keep no state.
#include <string>

#include "platform/services/dialog_events.h"
#include "platform/services/errors.h"
#include "platform/services/handles.h"

// Turns a frame of 4-byte pixels (alpha, red, green, blue; rows of width x 4
// bytes, top first) into packed RGB (rows of width x 3 bytes, top first).
// Writes exactly width x height x 3 bytes; nothing for a size of 0 or less.
void convertPixels(const unsigned char* source, unsigned char* destination, int width, int height);

// Reads the record stored under key into *settings (which the caller sets to
// nullptr first and then owns). paramErr when nothing is stored; badDataErr
// when the stored bytes are not a valid record.
platform::OSErr GetSettingsPreference(const std::string& key, platform::UserData* settings);

// Stores the record under key and writes the preferences out before returning.
// paramErr for a null record; ioErr when the preferences could not be written.
platform::OSErr SaveSettingsPreference(const std::string& key, platform::UserData settings);

// Handles the update event of the window named by refCon (true); leaves every
// other event to the dialog (false).
bool SeqGrabberModalFilterUPP(platform::DialogPtr dialog, const platform::EventRecord* event,
                              short* itemHit, long refCon);
