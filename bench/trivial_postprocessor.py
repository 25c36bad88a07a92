"""The benchmark's Python post-processor: does next to nothing, so what is measured is the trip."""


class PostProcessor:
    def __init__(self, model):
        pass

    def forward(self, tensors, details):
        return {"shape": list(tensors[0].shape), "first": float(tensors[0].flat[0])}
