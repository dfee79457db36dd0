// Placeholder until this folder has code; delete when the first real file lands.
