// Loaded only by web views without module support (nomodule).
window.location.replace('/unsupported.html');
