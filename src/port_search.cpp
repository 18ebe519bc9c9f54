// Placeholder until the port search lands.
