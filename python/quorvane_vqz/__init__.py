"""quorvane_vqz: model conversion toolkit; its graph optimizer is quorvane_vqz.optimizer."""
