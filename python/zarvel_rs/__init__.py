"""Native imaging core. The public imaging API lives in a wrapper package above this one."""
