// Placeholder until the emulator has code; delete when the first real file lands.
