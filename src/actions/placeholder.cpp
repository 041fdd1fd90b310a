namespace kf { [[maybe_unused]] static int actions_placeholder = 0; }
