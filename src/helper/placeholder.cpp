// keeps the library non-empty until its sources land
namespace kf { [[maybe_unused]] static int helper_placeholder = 0; }
