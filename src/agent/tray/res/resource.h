// Resource identifiers shared by agent.rc and the code that loads them.
#pragma once

// The program's icon in Explorer.
#define TW_PROGRAM_ICON 1
// The same ICO file as plain bytes, for the notification area.
#define TW_TRAY_ICON_BYTES 101
