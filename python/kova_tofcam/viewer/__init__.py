"""The live web viewer: one page and a WebSocket served by the board itself."""
