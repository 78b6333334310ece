"""Business-cycle report of the labour-search solvers' Output folders."""
