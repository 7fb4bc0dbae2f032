#pragma once

class QWebEngineProfile;

// The embedded browser's default profile with its storage and cache in the
// viewer's "web/" data folder. The browser engine starts with the first call,
// so call this only where a page is about to be made, never at start-up.
// Null when the viewer is built without the embedded browser. Main thread.
QWebEngineProfile* qivWebProfile();
