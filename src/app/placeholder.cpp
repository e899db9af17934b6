// Removed once the modules exist.
namespace velarion {}
